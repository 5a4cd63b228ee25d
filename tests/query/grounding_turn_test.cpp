// The grounding stages inside whole chat turns, on a real database: ground-truth answers, vault
// retrieval with its hops and citations (the question embedded by the real ONNX Runtime with the tiny
// model), the briefing context, and the semantic cache (a Chat question asked twice), with a scripted
// model server where the prompt matters.
#include <gtest/gtest.h>

#include "embed/onnx_embed.h"
#include "embed/tests_async.h"
#include "governor/governor.h"
#include "orchestrator/orchestrator.h"
#include "platform/log.h"
#include "query/ground_truth.h"
#include "query/turn.h"
#include "retrieval/hybrid_search.h"
#include "turn_fixture.h"
#include "util/blake3.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs whole turns against stub servers and checks what they leave behind: the reply, the database
// rows, the hops sent to the window and the requests the model server received.
class Grounding : public test::TurnTest {
 protected:
  // The members are built before this body runs, so the library and model paths are already in the
  // environment. The processor check is fixed to true, which keeps the result independent of the
  // machine running the test.
  Grounding() { onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }}); }
  // The configuration is not held by the fixture, so it is set back to the default for whatever
  // test comes next.
  ~Grounding() override { onnx_embed::configure({}); }

  void SetUp() override {
    TurnTest::SetUp();
    services_.governor = std::make_shared<governor::Governor>();
    llama_.on_call("POST", "/v1/chat/completions", [this](const test::StubRequest&) {
      // Counting before use makes the first reply "answer 1". The number tells a test whether a
      // reply is fresh or a repeat of an earlier one.
      const int n = ++answers_;
      return test::StubReply{.content_type = "text/event-stream",
                             .chunks = {test::sse({{"content", "answer " + std::to_string(n)}}), "data: [DONE]\n\n"}};
    });
    // A fixed vector for every text the cache asks about (the tiny in-process model answers the vault).
    std::vector<float> v(384, 0.0f);
    // Since each text sent to this endpoint gets the same vector, two questions are as close as
    // they can be when compared by vector.
    v[3] = 1.0f;
    embed_.on("POST", "/api/embed", {.body = json{{"embeddings", json::array({v})}}.dump()});
  }

  // A live document of one embedded chunk under /vault; gives the chunk id.
  std::int64_t add(const std::string& name, const std::string& text, std::optional<std::string> node = "node-a") {
    // EXPECT is used here because the function returns a value, and an ASSERT can only leave a
    // function that returns nothing. A null `node` is stored as NULL.
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, indexed_by_node_id) VALUES (?1, ?2, ?3)",
                              {"/vault/" + name, name, node}));
    const auto doc = count("SELECT MAX(id) FROM documents");
    EXPECT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)", {doc, text}));
    const auto id = count("SELECT MAX(id) FROM document_chunks");
    // The vector comes from the real tiny model, run on the chunk's own text. If that fails the
    // test is marked failed, the chunk stays without a vector and its id is still returned.
    auto vec = embed_now(text);
    EXPECT_TRUE(vec) << (vec ? "" : vec.error().message);
    if (vec)
      EXPECT_TRUE(pool_.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                {id, db::vector_json(*vec)}));
    return id;
  }
  // The last user message the model server was sent.
  std::string last_prompt() {
    auto reqs = llama_.requests();
    if (reqs.empty()) return "";
    // The text is copied out as a string before the parsed document, a temporary, goes away.
    return json::parse(reqs.back().body)["messages"].back()["content"].get<std::string>();
  }
  // Gives the hops of every turn since the window was last cleared, so a test with several turns
  // clears it before indexing into the list.
  std::vector<json> hops() { return window_.payloads("thought-trace"); }
  static std::vector<std::string> hop_types(const std::vector<json>& hs) {
    std::vector<std::string> out;
    // A hop without a textual "hop_type" makes this conversion throw, which fails the test.
    for (const auto& h : hs) out.push_back(h["hop_type"]);
    return out;
  }

  // Must stay above llama_url_, whose initial value is this server's address. Members are
  // destroyed in reverse order, so the variable goes before the server it points to.
  test::StubServer llama_;
  test::ScopedEnv llama_url_{"LLAMA_SERVER_URL", llama_.url()};
  test::ScopedEnv ort_{"ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()};
  test::ScopedEnv models_{"ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()};
  // Atomic because the server's handler increments it while the test thread may read it.
  std::atomic<int> answers_{0};
};

TEST_F(Grounding, GroundTruthTurnsAnswerFromFactsAndCloseTheirTrace) {
  ASSERT_TRUE(pool_.execute("INSERT INTO indexed_folders (path) VALUES ('/vault')"));
  add("a.txt", "alpha");
  auto r = run({.text = "how many documents do I have?", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const std::string inventory =
      "Your vault contains **1 document**:\n\n- **vault** \u2014 1 file\n\n1 chunks indexed, 1/1 embedded.";
  // Comparing the whole text also proves that there is no "model" field, which replies from the
  // model do carry. The JSON library sorts object keys, so "citations" comes first however the
  // object was written.
  EXPECT_EQ(*r, json({{"citations", json::array()}, {"response", inventory}}).dump());

  // The turn leaves one row for the user and one for the assistant, and both carry GROUND_TRUTH as
  // the model.
  auto rows = pool_.query("SELECT role, content, model_used FROM chat_messages ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][1].as_text(), "how many documents do I have?");
  EXPECT_EQ((*rows)[0][2].as_text(), "GROUND_TRUTH");
  EXPECT_EQ((*rows)[1][1].as_text(), inventory);
  EXPECT_EQ((*rows)[1][2].as_text(), "GROUND_TRUTH");
  // The trace is finished by a background task after the reply, so the test polls for the value
  // instead of reading it once.
  EXPECT_TRUE(wait_value("SELECT status FROM traces", "COMPLETED"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE intent = 'GROUND_TRUTH' AND output_tokens = 0"), 1);
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM prompt_audit", std::int64_t{2}));
  // The audit row is found by the hash of the question text. Its chunk list is NULL because
  // nothing was retrieved from the vault.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_audit WHERE role = 'user' AND content_hash = '" +
                  util::blake3_hex("how many documents do I have?") + "' AND rag_chunk_ids IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_audit WHERE role = 'assistant' AND content_hash = '" +
                  util::blake3_hex(inventory) + "' AND token_count IS NULL"),
            1);
  // One hop (reported as SEARCH), no tokens, no chat-complete, no model request.
  ASSERT_EQ(hop_types(hops()), std::vector<std::string>{"INTENT_CLASSIFIED"});
  // The trace row stores GROUND_TRUTH as the intent, while the hop sent to the window says SEARCH
  // for the same turn.
  EXPECT_EQ(hops()[0]["intent"], "SEARCH");
  EXPECT_EQ(window_.count("chat-token"), 0u);
  EXPECT_EQ(window_.count("chat-complete"), 0u);
  EXPECT_TRUE(llama_.requests().empty());

  // A product question: the fixed help text (no knowledge patches stored).
  auto help = run({.text = "what is zembra", .session_id = "s1"});
  ASSERT_TRUE(help) << help.error().message;
  EXPECT_EQ(json::parse(*help)["response"], query::pipeline::kProductHelpText);

  // A failing row: the database's text, no row of the turn, the trace still completed by its task.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse BEFORE INSERT ON chat_messages BEGIN SELECT RAISE(ABORT, "
                            "'database is full'); END"));
  auto failed = run({.text = "list my vault", .session_id = "s2"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "database is full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE session_id = 's2'"), 0);
  // Three turns have run by now: the inventory, the help and the failed one. The last must also
  // end as COMPLETED, or the count would stop at 2.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM traces WHERE status = 'COMPLETED'", std::int64_t{3}));
}

TEST_F(Grounding, SearchTurnRetrievesWithHopsAndCitesTheChunks) {
  // Retrieval needs an unlocked session. Without this call the turn would skip the vault, as the
  // locked vault test shows.
  governor::set_session(*services_.governor);
  add("groceries.txt", "The weekly grocery list has apples and bread.");
  // No node id is given, so the citation must carry a null there and not an empty text.
  const auto planted =
      add("birds.md", "The lighthouse keeper counts seventeen herons at dawn: find them in my notes.", std::nullopt);
  // The question shares "lighthouse", "keeper" and "herons" with the planted chunk, and "in my
  // notes" points the turn at the vault.
  const std::string question = "find the lighthouse keeper herons in my notes";
  auto r = run({.text = question, .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const json reply = json::parse(*r);
  ASSERT_FALSE(reply["citations"].empty());
  // Citations in ascending chunk id, each with its document.
  std::vector<std::int64_t> cited;
  // The ids are collected in reply order, because the order itself is under test.
  for (const auto& c : reply["citations"]) cited.push_back(c["chunk_id"]);
  EXPECT_TRUE(std::is_sorted(cited.begin(), cited.end()));
  bool found = false;
  for (const auto& c : reply["citations"])
    if (c["chunk_id"] == planted) {
      found = true;
      EXPECT_EQ(c["filename"], "birds.md");
      EXPECT_EQ(c["source_path"], "/vault/birds.md");
      EXPECT_TRUE(c["indexed_by_node_id"].is_null());
    }
  EXPECT_TRUE(found) << reply.dump();

  // The hops: the retrieval's two, then generation (no live data, no web search: the vault was asked for).
  auto hs = hops();
  EXPECT_EQ(hop_types(hs), (std::vector<std::string>{"INTENT_CLASSIFIED", "RAG_QUERY_ISSUED", "RAG_RESULT_RECEIVED",
                                                     "TOOL_CALL_EMITTED", "COMPLETED"}));
  // The hop carries a hash of the question, not its text. Both sides are dumped with sorted keys,
  // so an extra or missing field shows up as a difference.
  EXPECT_EQ(hs[1].dump(), json({{"hop_type", "RAG_QUERY_ISSUED"}, {"query_hash", util::blake3_hex(question)},
                                {"top_k", 5}, {"threshold", 0.7}})
                              .dump());
  // The scores stay an empty list even though chunks were found; the ids are what the hop reports.
  EXPECT_EQ(hs[2]["scores"], json::array());
  // Only two chunks exist and the limit is 5, so both come back: min(2, 5) = 2. The groceries
  // chunk is included although it has little to do with the question.
  EXPECT_EQ(json(hs[2]["chunk_ids"]).size(), std::min<std::size_t>(2, 5));
  // The hops are also stored in the database, a little later than they reach the window, hence the
  // wait for all five.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM trace_hops", std::int64_t{5}));
  // The model saw the chunk in its context.
  EXPECT_NE(last_prompt().find("[[" + std::to_string(planted) + "]] The lighthouse keeper counts"), std::string::npos)
      << last_prompt();
  // One audit row of the turn carries chunk ids, not both.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM prompt_audit WHERE rag_chunk_ids IS NOT NULL", std::int64_t{1}));
}

// No session is set here, so the vault is locked. The turn still succeeds and the model still
// answers, only without vault context.
TEST_F(Grounding, LockedVaultSkipsRetrievalWithOneWarning) {
  add("birds.md", "The lighthouse keeper counts seventeen herons at dawn.");
  // The capture has to exist before the turn starts, or the warning would be missed.
  log::Capture logs;
  auto r = run({.text = "find the lighthouse keeper in my notes", .session_id = "s1", .session_type = "knowledge"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::parse(*r)["citations"], json::array());
  // Neither of the two retrieval hops may appear, because a skipped search is not reported as an
  // empty one.
  EXPECT_EQ(hop_types(hops()), (std::vector<std::string>{"INTENT_CLASSIFIED", "TOOL_CALL_EMITTED", "COMPLETED"}));
  std::size_t warnings = 0;
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("[rag] vault search skipped (locked/unauthorized): ")) ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(last_prompt().find("VAULT_CONTEXT"), std::string::npos);
  EXPECT_EQ(last_prompt().find("lighthouse keeper counts"), std::string::npos);
}

TEST_F(Grounding, BriefingCarriesTheStatusAndRecentChats) {
  test::StubServer backend;
  backend.on("GET", "/api/whatsapp/recent", {.body = R"([{"name":"Ana","unread":2,"conversation":"Lunch?"}])"});
  // Declared after the backend, so the variable is put back before the server goes away.
  test::ScopedEnv backend_url("BACKEND_URL", backend.url());
  // The turn has to send this value in the x-zembra-local header, which is checked on the recorded
  // request below.
  services_.local_secret = "local-secret";
  // A Chat turn (a creative request) that asks for the status: the segment comes, no live data follows.
  auto r = run({.text = "tell me a joke about my status", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const std::string prompt = last_prompt();
  EXPECT_NE(prompt.find("[SYSTEM STATUS]\nMemory: "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("[COMMUNICATION CONTEXT (WhatsApp)]\nChat: \"Ana\" (2 unread)\n\"Lunch?\""), std::string::npos);
  // The messages are fetched once per turn; a second request would fail here before the header is
  // looked at.
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].header("x-zembra-local"), "local-secret");
  // Many hops have no "tool_id", so the lookup needs the default "" to avoid an exception.
  for (const auto& h : hops()) EXPECT_NE(h.value("tool_id", ""), "live_data");
  // Drawn on changing data: the answer is not cached.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_cache"), 0);
}

TEST_F(Grounding, ChatQuestionTwiceIsAnsweredFromTheCache) {
  auto first = run({.text = "tell me a joke", .session_id = "s1"});
  ASSERT_TRUE(first) << first.error().message;
  const json a = json::parse(*first);
  EXPECT_EQ(a["response"], "answer 1");
  // The answer is stored after the reply has been returned, so the second question must not be
  // asked before this row exists.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM semantic_cache", std::int64_t{1}));
  // The model name in the cached row is the one the first reply reported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_cache WHERE response = 'answer 1' AND model_used = '" +
                  a["model"].get<std::string>() + "'"),
            1);
  // The first question finds nothing in the cache, and that is recorded as an event of its own.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM learning_events WHERE kind = 'cache_miss'", std::int64_t{1}));
  // Drops the first turn's hops and tokens, so the checks below see the second turn alone.
  window_.clear();

  // Asked in another session, which shows that a cached answer is shared between sessions.
  auto second = run({.text = "tell me a joke", .session_id = "s2"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, R"({"citations":[],"response":"answer 1"})");
  EXPECT_EQ(answers_.load(), 1);  // no second model call
  EXPECT_EQ(window_.count("chat-complete"), 0u);
  EXPECT_EQ(window_.count("chat-token"), 0u);
  EXPECT_EQ(hop_types(hops()), std::vector<std::string>{"INTENT_CLASSIFIED"});
  // A turn answered from the cache ends with its own status and not with COMPLETED.
  EXPECT_TRUE(wait_value("SELECT status FROM traces WHERE session_id = 's2'", "CACHE_HIT"));
  EXPECT_TRUE(wait_value("SELECT hit_count FROM semantic_cache", std::int64_t{1}));
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM learning_events WHERE kind = 'cache_hit'", std::int64_t{1}));
  auto rows = pool_.query("SELECT role, model_used FROM chat_messages WHERE session_id = 's2' ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  // The user row keeps the model's name, while the assistant row names the cache as the source of
  // the answer.
  EXPECT_EQ((*rows)[0][1].as_text(), a["model"].get<std::string>());
  EXPECT_EQ((*rows)[1][1].as_text(), "SEMANTIC_CACHE");
  // No prompt went to a model, so the second trace has no audit rows. The join is needed because
  // the session is read from the traces table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_audit p JOIN traces t ON p.trace_id = t.trace_id "
                  "WHERE t.session_id = 's2'"),
            0);
}

TEST_F(Grounding, SearchAnswersAreNeverCachedAndStopCitingARemovedFile) {
  governor::set_session(*services_.governor);
  // Every word of the question is in the chunk: the keyword branch finds it whatever the tiny model says.
  const auto planted = add("birds.md", "Find the lighthouse keeper herons in my documents: seventeen at dawn.");
  const std::string question = "find the lighthouse keeper herons in my documents";
  auto first = run({.text = question, .session_id = "s1"});
  ASSERT_TRUE(first) << first.error().message;
  const json first_reply = json::parse(*first);
  bool cited = false;
  // Collects over all citations, since the chunk may stand at any position.
  for (const auto& c : first_reply["citations"]) cited = cited || c["chunk_id"] == planted;
  EXPECT_TRUE(cited) << *first;

  // The file leaves the vault (soft deletion keeps chunks and vectors).
  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP"));
  auto second = run({.text = question, .session_id = "s1"});
  ASSERT_TRUE(second) << second.error().message;
  const json again = json::parse(*second);
  EXPECT_EQ(again["citations"], json::array());
  // The number 2 proves that the model was called again for the same question in the same session.
  EXPECT_EQ(again["response"], "answer 2");  // a fresh answer
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_cache"), 0);
  // There is neither a hit nor a miss: for a search question the cache is not even asked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_events WHERE kind IN ('cache_hit', 'cache_miss')"), 0);
}


// ---- live data and web search (the data router and the cached web search)

class GroundingWeb : public Grounding {
 protected:
  void SetUp() override {
    Grounding::SetUp();
    // The orchestrator searches one SearXNG stand-in; the other providers are closed.
    web_search::Settings search;
    // Nothing listens on this port, so a call to these providers fails at once and cannot leave
    // the machine.
    search.brave_url = search.ddg_lite_url = "http://127.0.0.1:1";
    search.searxng_instances = {searx_.url()};
    // Only a pointer is handed over, so the clock has to live as long as the orchestrator that
    // reads it.
    search.clock = &clock_;  // the search quota's clock: a test moves it on between searches
    auto o = orchestrator::new_orchestrator(std::nullopt, std::nullopt, search);
    // Checked before the result is dereferenced below; a failure ends the set-up here.
    ASSERT_TRUE(o);
    o->sensor_root = home_.path() / "sys";
    // The orchestrator is moved into the shared one, so `o` must not be used after this line.
    // Changes such as the sensor root have to come before it.
    services_.orchestrator = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*o));
    // With the session set, the vault is searched first in these turns, which is why two retrieval
    // hops precede the tool hops.
    governor::set_session(*services_.governor);
  }
  // Sets the reply for the searches that follow, wrapped in the "results" object SearXNG uses. A
  // delay makes the provider slow; without one it answers immediately.
  void results(const json& list, std::chrono::milliseconds delay = 0ms) {
    searx_.on("GET", "/search", {.body = json{{"results", list}}.dump(), .delay = delay});
  }
  test::StubServer searx_;
  // The live-data services at a closed port: a turn never reaches outside the machine.
  test::ScopedEnv ipinfo_{"ZEMBRA_IPINFO_URL", "http://127.0.0.1:1"}, geo_{"ZEMBRA_GEOCODING_URL", "http://127.0.0.1:1"},
      forecast_{"ZEMBRA_FORECAST_URL", "http://127.0.0.1:1"}, fx_{"ZEMBRA_FX_URL", "http://127.0.0.1:1"},
      chart_{"ZEMBRA_CHART_URL", "http://127.0.0.1:1"};
};

TEST_F(GroundingWeb, LiveDataAnswersWithoutAModel) {
  auto r = run({.text = "what is the current time", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const json reply = json::parse(*r);
  EXPECT_EQ(reply["model"], "live-data");
  // The model name "live-data" is only a label in the reply. No request reached the model server.
  EXPECT_TRUE(llama_.requests().empty());
  auto hs = hops();
  EXPECT_EQ(hop_types(hs), (std::vector<std::string>{"INTENT_CLASSIFIED", "RAG_QUERY_ISSUED", "RAG_RESULT_RECEIVED",
                                                     "TOOL_CALL_EMITTED", "TOOL_RESULT_RECEIVED", "COMPLETED"}));
  EXPECT_EQ(hs[3]["tool_id"], "live_data");
  // Despite the field's name, the value is the hash of the question text.
  EXPECT_EQ(hs[3]["args_schema_hash"], util::blake3_hex("what is the current time"));
  EXPECT_EQ(hs[4]["success"], true);
  // The size counts the bytes of the answer text, so a character outside ASCII adds more than 1.
  EXPECT_EQ(hs[4]["output_bytes"], reply["response"].get<std::string>().size());
  EXPECT_EQ(hs[4]["elapsed_ms"], 0);
  EXPECT_EQ(searx_.count("/search"), 0u);  // no web search after a live answer
}

TEST_F(GroundingWeb, WebResultsBecomeContextAndCitations) {
  // (A result without a link is refused by the provider itself; its gap is tested with the citations.)
  results(json::array({{{"title", "Harbour news"}, {"url", "https://news.example/harbour"}, {"content", "The harbour opened."}},
                       {{"title", "Second"}, {"url", "https://b.example/2"}, {"content", "Another."}},
                       {{"title", ""}, {"url", "https://c.example/3"}, {"content", "Third."}}}));
  log::Capture logs;
  auto r = run({.text = "latest harbour opening news", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const json reply = json::parse(*r);
  // Web results are numbered -1, -2, -3 in the order they arrived, which keeps them apart from
  // vault chunks with their positive row ids. The third result has an empty title, so its link
  // serves as the filename too.
  EXPECT_EQ(reply["citations"],
            json::parse(R"([{"chunk_id":-1,"filename":"Harbour news","source_path":"https://news.example/harbour"},)"
                        R"({"chunk_id":-2,"filename":"Second","source_path":"https://b.example/2"},)"
                        R"({"chunk_id":-3,"filename":"https://c.example/3","source_path":"https://c.example/3"}])"));
  auto hs = hops();
  // Three tool calls follow the retrieval: live data at 3 and 4, web search at 5 and 6, then
  // generation at 7, which closes with COMPLETED and has no result hop.
  ASSERT_EQ(hop_types(hs), (std::vector<std::string>{"INTENT_CLASSIFIED", "RAG_QUERY_ISSUED", "RAG_RESULT_RECEIVED",
                                                     "TOOL_CALL_EMITTED", "TOOL_RESULT_RECEIVED", "TOOL_CALL_EMITTED",
                                                     "TOOL_RESULT_RECEIVED", "TOOL_CALL_EMITTED", "COMPLETED"}));
  // Live data is tried first and its failure is what lets the web search run.
  EXPECT_EQ(hs[4]["success"], false);  // not a live-data question
  EXPECT_EQ(hs[5]["tool_id"], "web_search");
  EXPECT_EQ(hs[6]["success"], true);
  EXPECT_GT(hs[6]["output_bytes"].get<int>(), 4);
  EXPECT_NE(last_prompt().find("Use the following web search results"), std::string::npos) << last_prompt();
  EXPECT_TRUE(logs.contains("[web_search] ok \u2014 "));
}

TEST_F(GroundingWeb, EmptyOrLateResultsGiveTheStatusNote) {
  // The provider answers properly but with no results, which must be treated like a failed search:
  // the model gets the note, and the hop reports no success and 0 bytes.
  results(json::array());
  auto empty = run({.text = "latest harbour opening news", .session_id = "s1"});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(json::parse(*empty)["citations"], json::array());
  EXPECT_NE(last_prompt().find("Web search for this question failed or returned nothing just now"), std::string::npos);
  auto hs = hops();
  EXPECT_EQ(hs[6]["success"], false);
  EXPECT_EQ(hs[6]["output_bytes"], 0);

  // A provider slower than the limit: the note, and the hop carries the limit.
  window_.clear();
  clock_.advance(12s);  // a fresh search token
  // The limit is far below the provider's 3 s delay, so the search has to be given up.
  services_.limits.web_search = 300ms;
  results(json::array({{{"title", "late"}, {"url", "https://late.example"}, {"content", "too late"}}}), 3s);
  log::Capture logs;
  const auto start = std::chrono::steady_clock::now();
  // The wording differs from the first question, so nothing kept from that search can answer this
  // one.
  auto late = run({.text = "latest harbour closing news", .session_id = "s2"});
  // Waiting for the provider would take at least 3 s. Staying under 2.5 s shows that the turn went
  // on without it, with ample room above the 300 ms limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_TRUE(late) << late.error().message;
  auto late_hops = hops();
  // Stops the test before index 6 is read if the turn produced fewer hops than that.
  ASSERT_GE(late_hops.size(), 7u);
  EXPECT_EQ(late_hops[6]["tool_id"], "web_search");
  EXPECT_EQ(late_hops[6]["elapsed_ms"], 300);
  EXPECT_TRUE(logs.contains("[web_search] timed out after 8s \u2014 proceeding without web results"));
}

}  // namespace
