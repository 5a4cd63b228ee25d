// The episodic and semantic memory on a real encrypted database with sqlite-vec: session summaries, user
// facts and recall, against scripted loopback stand-ins for the language-model and embedding servers,
// and the plumbing against the real llama-server with the tiny model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "db/db_fixture.h"
#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "pulse_controller/pulse.h"
#include "query/context_episodic.h"
#include "query/semantic.h"
#include "query/session.h"
#include "support/stub_server.h"
#include "support/tiny_llama_server.h"

namespace zembra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace qs = query::session;
namespace qm = query::semantic;

// The stub server tells a summary request from a fact request by comparing the system message with
// this whole text, so it must match the program's prompt byte for byte. With any difference, a
// summary request would be answered with the facts reply.
constexpr const char* kSummariserPrompt =
    "You are a concise summariser. Summarise the following conversation in one sentence, capturing the main "
    "topic and any key facts or decisions. Be brief.";

// A 384-number vector with one non-zero component. Vectors on different axes are perpendicular, so
// a test can choose how near two texts are without a real model.
std::vector<float> axis(std::size_t i, float length = 1.0f) {
  std::vector<float> v(384, 0.0f);
  v[i] = length;
  return v;
}

// Starts the coroutine on the shared runtime and blocks the test thread until it ends. The
// future's get() rethrows whatever the coroutine threw, so an escaped exception fails the test.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

// Takes the content as JSON rather than as a string, so a test can also send a number, null or an
// array where the program expects text.
std::string completion(const json& content) {
  return json{{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

// Connects a real database to one stub server that plays both the language model and the embedding
// service. Tests insert messages, set the two scripted replies, run the memory code, then check
// the rows, the recorded requests and the captured log lines. The replies are looked up at each
// request, so a test can change them between runs.
class EpisodicMemory : public test::DbTest {
 protected:
  EpisodicMemory() {
    pool_ = open();
    stub_.on_call("POST", "/v1/chat/completions", [this](const test::StubRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      const bool summary = body["messages"][0]["content"] == kSummariserPrompt;
      // Both replies are read here and replaced by the setters below while the server may be
      // answering, so each access takes the same lock.
      std::lock_guard lock(mu_);
      return summary ? summary_reply_ : facts_reply_;
    });
  }
  // A derived destructor runs before the members are destroyed and before the DbTest destructor,
  // so the pool is closed while the fixture's database is still set up.
  ~EpisodicMemory() override { pool_.close(); }

  // The text must be what the program sends after its own trimming. A text that was not registered
  // here has no vector, which several tests use as the failure case.
  void embeds(const std::string& text, std::vector<float> v) { embeddings_.set(text, std::move(v)); }
  void summary_reply(test::StubReply r) {
    std::lock_guard lock(mu_);
    summary_reply_ = std::move(r);
  }
  void facts_reply(test::StubReply r) {
    std::lock_guard lock(mu_);
    facts_reply_ = std::move(r);
  }
  // n messages alternating user / assistant, a second apart, numbered from `from`.
  void messages(const std::string& session, int n, int from = 1) {
    // The number sets role and time: odd is user, even is assistant, and message 8 is stamped 992
    // seconds ago, message 9 991 seconds ago. A later call must continue the numbering through
    // `from`, or its messages would mix with the earlier ones in time order. The ASSERT inside
    // returns only from this helper, not from the calling test.
    for (int i = from; i < from + n; ++i)
      ASSERT_TRUE(pool_.execute("INSERT INTO chat_messages (session_id, role, content, created_at) "
                                "VALUES (?1, ?2, ?3, datetime('now', ?4))",
                                {session, i % 2 ? "user" : "assistant", "message " + std::to_string(i),
                                 std::to_string(i - 1000) + " seconds"}));
  }
  std::int64_t count(const std::string& sql) {
    // The result is checked twice, once for a failed query and once for a missing value. Both give
    // -1, which no expected count equals, so a broken query can't pass as zero rows.
    auto v = pool_.query_value(sql);
    return v && *v ? (*v)->as_int() : -1;
  }
  // Returns the matching chat requests in the order the stub recorded them. A prefix is enough to
  // choose the kind of request, so the fact prompt needn't be repeated here in full.
  std::vector<json> llm_bodies(const std::string& prompt_start) {
    std::vector<json> out;
    for (auto& r : stub_.requests()) {
      if (r.path != "/v1/chat/completions") continue;
      auto b = json::parse(r.body);
      if (b["messages"][0]["content"].get<std::string>().starts_with(prompt_start)) out.push_back(b);
    }
    return out;
  }
  std::vector<std::string> lines(const log::Capture& c, const std::string& target) {
    std::vector<std::string> out;
    // The target is compared whole, so lines from other modules, or from a target nested below
    // this one, don't upset the tests that expect an exact list.
    for (auto& r : c.records())
      if (r.target == "zembra_desktop::" + target) out.push_back(r.message);
    return out;
  }
  // A summary of `session` with a vector at distance `d` from axis(0).
  std::int64_t summary(const std::string& session, const std::string& text, float d) {
    // One connection is held for all the statements because last_insert_rowid() belongs to a
    // connection. Through the pool, the id could be read from a connection that did not make the
    // insert.
    auto conn = pool_.acquire();
    EXPECT_TRUE((*conn)->execute("INSERT INTO chat_summaries (session_id, summary, turn_count, model_used) "
                                 "VALUES (?1, ?2, 10, 'ollama')",
                                 {session, text}));
    const std::int64_t id = (*conn)->last_insert_rowid();
    // The vector becomes (1, d, 0, ...) and differs from axis(0) only in its second component, so
    // the straight-line distance is exactly d. It is not the cosine distance, which for d = 0.18
    // would be only about 0.016.
    std::vector<float> v = axis(0);
    v[1] = d;
    EXPECT_TRUE((*conn)->execute("INSERT INTO vec_summary_embeddings (summary_id, embedding) VALUES (?1, ?2)",
                                 {id, intent_memory::embedding_to_json_text(v)}));
    return id;
  }
  // The default question has a vector only if the test has registered "question" with embeds().
  std::optional<std::string> recall(const std::string& session, const std::string& question = "question") {
    return run(query::context::load_episodic_context(session, question, pool_));
  }

  // Member order matters: the environment overrides and the embedding table are built from the
  // stub server, so it must be declared before them. Members are destroyed in reverse, so these go
  // before the server does.
  db::DbPool pool_;
  test::StubServer stub_;
  test::ScopedEnv ollama_{"OLLAMA_HOST", stub_.url()};
  test::ScopedEnv llama_{"LLAMA_SERVER_URL", stub_.url()};
  std::mutex mu_;
  test::EmbeddingTable embeddings_{stub_};
  // The spaces and newline around the sentence are deliberate. Tests register the vector and
  // expect the row under the trimmed text, so they fail if the reply is stored or embedded
  // untrimmed.
  test::StubReply summary_reply_{.body = completion("  The user planned the Q3 budget review.\n")};
  test::StubReply facts_reply_{.body = completion("[]")};
};

// ---------------------------------------------------------------- summaries

TEST_F(EpisodicMemory, ASummaryAtEveryTenthMessageWithItsVector) {
  embeds("The user planned the Q3 budget review.", axis(3));
  log::Capture logs("debug");
  struct Step {
    int add;
    std::int64_t rows;
  };
  int total = 0;
  // The totals after each step are 9, 10, 12 and 20. Rows appear at 10 and 20 only; the step to 12
  // shows that having passed ten is not enough, the total must be a multiple of ten.
  for (Step s : {Step{9, 0}, Step{1, 1}, Step{2, 1}, Step{8, 2}}) {
    messages("s1", s.add, total + 1);
    total += s.add;
    run(qs::maybe_summarise_session("s1", pool_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), s.rows) << total;
  }
  auto rows = pool_.query("SELECT session_id, summary, turn_count, model_used, embedding FROM chat_summaries ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][1].as_text(), "The user planned the Q3 budget review.");
  EXPECT_EQ((*rows)[0][2].as_int(), 10);
  EXPECT_EQ((*rows)[1][2].as_int(), 20);
  EXPECT_EQ((*rows)[0][3].as_text(), "ollama");
  // The embedding column in chat_summaries stays null; the vector goes to vec_summary_embeddings,
  // under the summary's id.
  EXPECT_TRUE((*rows)[0][4].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 2);

  auto bodies = llm_bodies("You are a concise summariser.");
  ASSERT_EQ(bodies.size(), 2u);
  // The whole body is compared, so an added or dropped field fails too. The messages run oldest
  // first, one to a line, with no newline after the last.
  json want_first = {
      {"messages", json::array({json{{"role", "system"}, {"content", kSummariserPrompt}},
                                json{{"role", "user"},
                                     {"content", "Summarise this conversation:\n\nuser: message 1\nassistant: message "
                                                 "2\nuser: message 3\nassistant: message 4\nuser: message 5\nassistant: "
                                                 "message 6\nuser: message 7\nassistant: message 8\nuser: message "
                                                 "9\nassistant: message 10"}}})},
      {"stream", false},
      {"max_tokens", 80},
      {"temperature", 0.3}};
  EXPECT_EQ(bodies[0], want_first);
  // The second summary covers only the ten newest messages, 11 to 20, and does not repeat the
  // first ten.
  EXPECT_TRUE(bodies[1]["messages"][1]["content"].get<std::string>().starts_with(
      "Summarise this conversation:\n\nuser: message 11\n"));
  EXPECT_EQ(std::string(kSummariserPrompt).size(), 150u);

  auto l = lines(logs, "query::session");
  // Each of the two summaries logs two lines, one for the stored row and one for its vector.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "[episodic] Summarised session s1 (10 turns): The user planned the Q3 budget review.");
  EXPECT_EQ(l[1], "[episodic] Embedded summary 1 into vec_summary_embeddings");
}

TEST_F(EpisodicMemory, TheTranscriptCutsContentAtTwoHundredBytesOnACharacterBoundary) {
  const std::string ascii(250, 'a');
  const std::string multi = std::string(199, 'b') + "é" + "tail";  // "é" occupies bytes 199 and 200
  // The input is newest first and the output oldest first, so the lines come out reversed. Roles
  // keep their case, and empty content still gets its line. A cut at byte 200 would split the
  // two-byte "é", so that line ends after 199 bytes.
  auto t = qs::format_history_lines({{"Assistant", ascii}, {"SYSTEM", multi}, {"user", ""}});
  EXPECT_EQ(t, "user: \nSYSTEM: " + std::string(199, 'b') + "\nAssistant: " + std::string(200, 'a'));
  EXPECT_EQ(qs::format_history_lines({}), "");
}

TEST_F(EpisodicMemory, EveryFailureOfTheSummaryEndsQuietlyOrWithItsOneLine) {
  struct Case {
    const char* name;
    test::StubReply reply;
    std::int64_t rows;
  };
  // The 503 carries a well-formed summary, so it is the status alone that rejects it. The number
  // and the null show that content must be a string, and the white space that it must not be empty
  // once trimmed.
  const std::vector<Case> cases = {
      {"503", {.status = 503, .body = completion("A summary.")}, 0},
      {"not JSON", {.body = "<html>"}, 0},
      {"white space only", {.body = completion(" \n\t ")}, 0},
      {"a number", {.body = completion(42)}, 0},
      {"null", {.body = completion(nullptr)}, 0},
      {"no choices", {.body = R"({"choices":[]})"}, 0},
  };
  // One set of ten messages serves every case, because summarising adds no messages and the total
  // stays at a multiple of ten.
  messages("s", 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary_reply(c.reply);
    log::Capture logs("debug");
    run(qs::maybe_summarise_session("s", pool_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), c.rows);
    EXPECT_TRUE(lines(logs, "query::session").empty());
  }
  {
    // Nothing is expected to listen on port 1, so the connection fails at once. The inner scope
    // ends the override, and the runs after it reach the stub again.
    test::ScopedEnv closed("LLAMA_SERVER_URL", "http://127.0.0.1:1");
    log::Capture logs("debug");
    run(qs::maybe_summarise_session("s", pool_));
    EXPECT_TRUE(lines(logs, "query::session").empty());
  }

  // The embedding service knows no vector for the summary: the row stays without one.
  summary_reply({.body = completion("No vector for this one.")});
  log::Capture logs("debug");
  run(qs::maybe_summarise_session("s", pool_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 0);
  EXPECT_EQ(lines(logs, "query::session").back(),
            "[episodic] Skipping summary embedding — nomic-embed-text unavailable");

  // A failed insert: the warning, and no embedding is asked for.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER no_summaries BEFORE INSERT ON chat_summaries "
                            "BEGIN SELECT RAISE(ABORT, 'summaries are full'); END"));
  // Clearing the recorded requests makes the final count cover only the run with the failing
  // insert; the run before it had already asked for an embedding.
  stub_.clear_requests();
  logs.clear();
  // The session already has a summary at ten messages, yet this run tries to insert another. The
  // cadence looks at the message total and not at earlier summaries, which is why the trigger is
  // reached.
  run(qs::maybe_summarise_session("s", pool_));
  EXPECT_EQ(lines(logs, "query::session"), std::vector<std::string>{"[episodic] Failed to persist summary: summaries are full"});
  EXPECT_EQ(stub_.count("/api/embed"), 0u);
}

TEST_F(EpisodicMemory, ALongerVectorFromTheServiceIsReplacedSoTheSummaryGetsItsVector) {
  // The ONNX settings belong to the process and not to the fixture, so they are reset before the
  // test and again at its end, to keep them from leaking into other tests.
  onnx_embed::detail::reset_for_tests();
  // The processor check is replaced by a fixed yes, so the result of that check doesn't depend on
  // the machine running the test.
  onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  test::ScopedEnv ort("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string());
  test::ScopedEnv models("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string());
  // The service answers with 768 numbers where the other vectors here have 384. The summary can
  // get its vector only if this one is set aside and the local model computes another.
  embeds("The user planned the Q3 budget review.", std::vector<float>(768, 0.5f));
  messages("s", 10);
  run(qs::maybe_summarise_session("s", pool_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 1);
  onnx_embed::detail::reset_for_tests();
  onnx_embed::configure({});
}

// ---------------------------------------------------------------- facts

TEST_F(EpisodicMemory, TheFactCadenceAndTheRequest) {
  log::Capture logs("debug");
  // Four messages give no log line at all, six give the skip line, and eight start the extraction.
  messages("sess-1234567", 4);
  run(qm::extract_agent_facts("sess-1234567", pool_));
  EXPECT_TRUE(lines(logs, "query::semantic").empty());

  messages("sess-1234567", 2, 5);
  run(qm::extract_agent_facts("sess-1234567", pool_));
  EXPECT_EQ(lines(logs, "query::semantic"),
            std::vector<std::string>{"[facts] skipped at 6 messages — extraction runs every 8"});
  EXPECT_TRUE(llm_bodies("You are a fact extractor").empty());

  messages("sess-1234567", 2, 7);
  // Message 7 still counts towards the eight that start the extraction, but as a system message it
  // is left out of the transcript.
  ASSERT_TRUE(pool_.execute("UPDATE chat_messages SET role = 'system' WHERE content = 'message 7'"));
  facts_reply({.body = completion(R"([{"category":"user_profile","key":"name","value":"Dana"}])")});
  logs.clear();
  run(qm::extract_agent_facts("sess-1234567", pool_));
  auto bodies = llm_bodies("You are a fact extractor");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string prompt = bodies[0]["messages"][0]["content"];
  // The size is in bytes, so the dashes outside ASCII count for three each. The two searches below
  // check that they arrive as those characters and not as plain hyphens.
  EXPECT_EQ(prompt.size(), 844u);
  EXPECT_NE(prompt.find("objects — each with"), std::string::npos);
  EXPECT_NE(prompt.find("(0.0–1.0)"), std::string::npos);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Extract facts from this conversation:\n\nUSER: message 1\n\nASSISTANT: message 2\n\nUSER: message "
            "3\n\nASSISTANT: message 4\n\nUSER: message 5\n\nASSISTANT: message 6\n\nASSISTANT: message 8");
  // With the messages removed, the remaining fields can be compared as a whole, so an unexpected
  // extra option fails the test.
  bodies[0].erase("messages");
  EXPECT_EQ(bodies[0], json({{"stream", false}, {"temperature", 0.0}, {"max_tokens", 512}, {"cache_prompt", true}}));
  // The log line shows only the first eight characters of the session id.
  EXPECT_EQ(lines(logs, "query::semantic"), std::vector<std::string>{"[agent-facts] stored 1 facts from session sess-123"});

  // At 24 only the 20 newest are read.
  messages("sess-1234567", 16, 9);
  stub_.clear_requests();
  run(qm::extract_agent_facts("sess-1234567", pool_));
  const std::string transcript = llm_bodies("You are a fact extractor").at(0)["messages"][1]["content"];
  // The limit of 20 is applied before the system message is dropped: the newest 20 of 24 are 5 to
  // 24, with message 7 using one place. If it were dropped first, the transcript would start at
  // message 4.
  EXPECT_TRUE(transcript.starts_with("Extract facts from this conversation:\n\nUSER: message 5\n\n")) << transcript;
  EXPECT_TRUE(transcript.ends_with("ASSISTANT: message 24")) << transcript;
}

TEST_F(EpisodicMemory, TheElementRulesOfTheFactsReply) {
  messages("abcde", 8);
  // Each element is judged alone, so a bad one doesn't cost the others. Spaces around a category
  // or value are trimmed, but "Business" with a capital is refused, as are a numeric value, an
  // empty key and a plain string.
  facts_reply({.body = completion(R"(  [
    {"category":" business ","key":"company","value":" Northwind Ltd ","confidence":0.9},
    {"category":"Business","key":"ceo","value":"Ann"},
    {"category":"preference","key":"format","value":"bullet points","confidence":"high"},
    {"category":"temporal","key":"trip","value":"Oslo in May","confidence":5},
    {"category":"relationship","key":"manager","value":42},
    {"category":"user_profile","key":"","value":"x"},
    "not an object",
    {"category":"user_profile","key":"city","value":"Bergen"},
    {"category":"user_profile","key":"city","value":"Oslo","confidence":-1}
  ]  )")});
  log::Capture logs("debug");
  run(qm::extract_agent_facts("abcde", pool_));
  auto rows = pool_.query("SELECT category, key, value, confidence, source_session_id FROM agent_facts ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::tuple<std::string, std::string, std::string, double>> got;
  for (auto& r : *rows) got.emplace_back(r[0].as_text(), r[1].as_text(), r[2].as_text(), r[3].as_real());
  // A confidence that is not a number becomes 1.0, while numbers are kept as they come, even 5 and
  // -1. The second "city" replaces the first, so Oslo stands where Bergen was.
  const std::vector<std::tuple<std::string, std::string, std::string, double>> want = {
      {"business", "company", "Northwind Ltd", 0.9},
      {"preference", "format", "bullet points", 1.0},
      {"temporal", "trip", "Oslo in May", 5.0},
      {"user_profile", "city", "Oslo", -1.0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*rows)[0][4].as_text(), "abcde");
  // The log counts writes and not rows: both "city" elements are counted, which gives five stored
  // facts but four rows.
  EXPECT_EQ(lines(logs, "query::semantic"), std::vector<std::string>{"[agent-facts] stored 5 facts from session abcde"});
}

TEST_F(EpisodicMemory, RepliesThatAreNotOneArray) {
  messages("s", 8);
  const std::string fenced = "```json\n[{\"category\":\"business\",\"key\":\"k\",\"value\":\"v\"}]\n```";
  const std::string long_sentence = std::string(250, 'x') + " [{}]";
  struct Case {
    const char* name;
    test::StubReply reply;
    std::vector<std::string> lines;
  };
  // The reply must be an array once trimmed: neither a code fence nor a sentence before the array
  // is stripped. The log shows at most 200 bytes of the reply, so the long sentence appears
  // without its tail. An empty array and a body that isn't JSON end without a line.
  const std::vector<Case> cases = {
      {"fenced", {.body = completion(fenced)}, {"[agent-facts] LLM returned non-array: " + fenced}},
      {"a sentence before", {.body = completion(long_sentence)},
       {"[agent-facts] LLM returned non-array: " + std::string(200, 'x')}},
      {"white space", {.body = completion("  \n ")}, {"[agent-facts] LLM returned non-array: "}},
      {"a number", {.body = completion("42")}, {"[agent-facts] LLM returned non-array: 42"}},
      {"content not a string", {.body = completion(json::array())}, {"[agent-facts] LLM returned non-array: "}},
      {"an empty array", {.body = completion("[]")}, {}},
      {"body not JSON", {.body = "oops"}, {}},
      {"503", {.status = 503, .body = completion("[]")}, {"[agent-facts] extraction request failed or timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts_reply(c.reply);
    log::Capture logs("debug");
    run(qm::extract_agent_facts("s", pool_));
    EXPECT_EQ(lines(logs, "query::semantic"), c.lines);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_facts"), 0);
}

TEST_F(EpisodicMemory, ABodyThatStallsIsBounded) {
  messages("s", 8);
  // The first piece arrives and the next is held back for ten seconds, so it is the wait for the
  // body that has to run out. The test allows five seconds, well above the 300 ms limits but below
  // the stall.
  facts_reply({.body = "", .chunks = {R"({"choices":[{"message":)", R"({"content":"[]"}}]})"},
               .chunk_delay = std::chrono::milliseconds(10'000)});
  query::MemoryOptions o;
  o.facts_headers_timeout = 300ms;
  o.facts_body_timeout = 300ms;
  log::Capture logs("debug");
  auto t0 = std::chrono::steady_clock::now();
  run(qm::extract_agent_facts("s", pool_, o));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(lines(logs, "query::semantic"),
            std::vector<std::string>{"[agent-facts] extraction request failed or timed out"});
}

TEST_F(EpisodicMemory, AtFortyMessagesTheSummaryComesFirstThenTheFacts) {
  embeds("The user planned the Q3 budget review.", axis(3));
  messages("s", 40);
  facts_reply({.body = completion(R"([{"category":"business","key":"budget","value":"Q3 review"}])")});
  // Forty is a multiple of both ten and eight, so this one call makes both requests. The first
  // twelve characters of each prompt are enough to tell them apart in the recorded order.
  run(qm::extract_agent_facts("s", pool_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries WHERE turn_count = 40"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_facts"), 1);
  std::vector<std::string> order;
  for (auto& r : stub_.requests())
    if (r.path == "/v1/chat/completions")
      order.push_back(json::parse(r.body)["messages"][0]["content"].get<std::string>().substr(0, 12));
  EXPECT_EQ(order, (std::vector<std::string>{"You are a co", "You are a fa"}));
}

TEST_F(EpisodicMemory, AnAbortedTaskStopsAtEitherRequestAndWritesNothing) {
  embeds("The user planned the Q3 budget review.", axis(3));
  messages("s", 40);
  struct Case {
    const char* name;
    bool slow_summary;
  };
  for (Case c : {Case{"during the summary", true}, Case{"during the facts", false}}) {
    SCOPED_TRACE(c.name);
    // Summaries from the previous case are removed so that the count below belongs to this case
    // alone.
    ASSERT_TRUE(pool_.execute("DELETE FROM chat_summaries"));
    test::StubReply slow{.body = completion(R"([{"category":"business","key":"k","value":"v"}])"), .delay = 20s};
    if (c.slow_summary) {
      summary_reply(slow);
    } else {
      summary_reply({.body = completion("The user planned the Q3 budget review.")});
      facts_reply(slow);
    }
    stub_.clear_requests();
    auto task = qm::spawn_memory_task("s", pool_);
    // The slow request is the first when the summary stalls and the second when the facts do,
    // since the summary must finish before the facts are asked for.
    ASSERT_TRUE(stub_.wait_for("/v1/chat/completions", 5s, c.slow_summary ? 1 : 2));
    std::this_thread::sleep_for(100ms);
    task->abort();
    // abort() is followed by polling because the task ends on its own thread of work. The wait is
    // about one second, far less than the 20-second reply, so a finished task can't be one that
    // simply got its answer.
    for (int i = 0; i < 100 && !task->finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task->finished());
    // A summary stored before the abort stays; only the work in progress is dropped.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), c.slow_summary ? 0 : 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_facts"), 0);
    EXPECT_EQ(pool_.idle(), pool_.size());  // no connection left lent
  }
  summary_reply({.body = completion("x")});
  facts_reply({.body = completion("[]")});
}

// ---------------------------------------------------------------- recall

TEST_F(EpisodicMemory, RecallTakesTheTwoNearestOtherSessionsWithinTheThreshold) {
  embeds("question", axis(0));
  struct Summary {
    std::string session;
    std::string text;
    float distance;
  };
  struct Case {
    const char* name;
    std::vector<Summary> summaries;
    std::optional<std::string> block;
    std::string debug;
  };
  // Similarity is one minus the distance, so the threshold 0.82 admits 0.18 and refuses 0.19. In
  // the last case the log says two sessions though the block has one line: matches are counted
  // before the byte limit, and a line that doesn't fit is left out whole.
  const std::vector<Case> cases = {
      {"three within", {{"a", "A at 0.05", 0.05f}, {"b", "B at 0.10", 0.10f}, {"c", "C at 0.12", 0.12f}},
       "- A at 0.05\n- B at 0.10", "[episodic] Injecting 2 past session(s) (similarity ≥ 0.82)"},
      {"the boundary", {{"a", "A at 0.18", 0.18f}, {"b", "B at 0.19", 0.19f}}, "- A at 0.18",
       "[episodic] Injecting 1 past session(s) (similarity ≥ 0.82)"},
      {"the current session is skipped", {{"cur", "mine", 0.01f}, {"b", "other", 0.15f}}, "- other",
       "[episodic] Injecting 1 past session(s) (similarity ≥ 0.82)"},
      {"only the current session", {{"cur", "mine", 0.01f}, {"cur", "mine too", 0.02f}}, std::nullopt,
       "[episodic] No past sessions above similarity threshold 0.82"},
      {"the second line would pass 1200 bytes",
       {{"a", "short", 0.01f}, {"b", std::string(1200, 'y'), 0.02f}}, "- short",
       "[episodic] Injecting 2 past session(s) (similarity ≥ 0.82)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, because vectors left without their summaries would still take
    // places in the nearest-neighbour search of the next case.
    ASSERT_TRUE(pool_.execute("DELETE FROM chat_summaries"));
    ASSERT_TRUE(pool_.execute("DELETE FROM vec_summary_embeddings"));
    for (const auto& s : c.summaries) summary(s.session, s.text, s.distance);
    log::Capture logs("debug");
    EXPECT_EQ(recall("cur"), c.block);
    EXPECT_EQ(lines(logs, "query::context"), std::vector<std::string>{c.debug});
  }
}

TEST_F(EpisodicMemory, RecallGivesNothingQuietlyOnEveryFailure) {
  embeds("question", axis(0));
  // Even the first line passes the 1200-byte limit, so recall gives no value at all rather than an
  // empty block.
  summary("a", std::string(1300, 'z'), 0.01f);  // a first line that is too long
  log::Capture logs("debug");
  EXPECT_EQ(recall("cur"), std::nullopt);
  EXPECT_EQ(recall("cur", "unknown to the service"), std::nullopt);
  // A summary whose session's messages were deleted is still recalled; one whose summary row went is not.
  ASSERT_TRUE(pool_.execute("DELETE FROM chat_summaries"));
  // The vector is still in its table, but without the summary row there is no text to recall.
  EXPECT_EQ(recall("cur"), std::nullopt);
  EXPECT_TRUE(lines(logs, "query::context").empty());
  messages("gone", 2);
  summary("gone", "kept after its messages", 0.05f);
  ASSERT_TRUE(pool_.execute("DELETE FROM chat_messages"));
  EXPECT_EQ(recall("cur"), "- kept after its messages");
  {
    test::ScopedEnv closed("OLLAMA_HOST", "http://127.0.0.1:1");
    EXPECT_EQ(recall("cur"), std::nullopt);
  }
}

TEST_F(EpisodicMemory, TheDailySweepTakesTheVectorsOfTheSummariesItDeletes) {
  // Six old summaries nearest to the question, then fifty newer ones of which one is near: the sweep keeps
  // the fifty newest. Vectors it left behind would take the six nearest places of the search, and the
  // near summary behind them would never be reached.
  embeds("question", axis(0));
  // The distances run from 0.01 to 0.06, so all six are nearer than the 0.10 of the summary that
  // must be found after the sweep.
  for (int i = 0; i < 6; ++i) summary("old", "swept " + std::to_string(i), 0.01f * static_cast<float>(i + 1));
  // This must run before the newer summaries are inserted, because the update has no condition and
  // moves every row back a day.
  ASSERT_TRUE(pool_.execute("UPDATE chat_summaries SET created_at = datetime('now', '-1 day')"));
  summary("b", "still here", 0.10f);
  // With the near summary these make exactly fifty, the number the sweep keeps. At 0.5 they are
  // too far to be recalled themselves.
  for (int i = 0; i < 49; ++i) summary("far", "far " + std::to_string(i), 0.5f);
  EXPECT_EQ(recall("cur"), "- swept 0\n- swept 1");
  ASSERT_TRUE(pulse_controller::run_pass(pool_, nullptr, 1).swept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 50);
  EXPECT_EQ(recall("cur"), "- still here");
}

// ---------------------------------------------------------------- the real llama-server

TEST_F(EpisodicMemory, TheRealServerAcceptsBothBodies) {
  test::TinyLlamaServer server({"--n-predict", "24"});  // short gibberish answers, whatever max_tokens asks
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  test::ScopedEnv llama("LLAMA_SERVER_URL", server.url());
  // The text of the generated summary can't be known beforehand, so every embedding request gets
  // the same vector instead of a lookup by text.
  stub_.on_call("POST", "/api/embed", [](const test::StubRequest&) {
    return test::StubReply{.body = json{{"embeddings", json::array({axis(5)})}}.dump()};
  });
  messages("s", 8);
  messages("s", 2, 9);
  log::Capture logs("debug");
  run(qm::extract_agent_facts("s", pool_));
  // Ten messages: a (gibberish) summary stored and embedded; no facts at 10.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 1) << server.log();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 1);
  // At 16 the fact extraction runs; the tiny model's answer is no JSON array.
  messages("s", 6, 11);
  logs.clear();
  // Sixteen is a multiple of eight but not of ten, so this run asks only for facts. The log was
  // cleared first, so the line found must come from this request.
  run(qm::extract_agent_facts("s", pool_));
  bool non_array = false;
  for (auto& l : lines(logs, "query::semantic")) non_array |= l.starts_with("[agent-facts] LLM returned non-array: ");
  EXPECT_TRUE(non_array) << server.log();
}

}  // namespace
}  // namespace zembra
