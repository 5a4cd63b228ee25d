// Routing of a chat turn: the follow-up rewrite against a scripted stand-in of LLAMA_SERVER_HOST (the exact
// body, every outcome with its log line), the intent-memory vote (the score cases, real rows and a
// stand-in embedding server), and model choice with the trace's first hop.
#include <gtest/gtest.h>

#include "intent_memory/intent_memory.h"
#include "intent_memory/knn.h"
#include "llm/active_model.h"
#include "orchestrator/rewrite_prompt.h"
#include "platform/log.h"
#include "query/turn_rewrite.h"
#include "query/turn_stages.h"
#include "support/tiny_llama_server.h"
#include "turn_fixture.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;
using query::QueryIntent;

class TurnRouting : public test::TurnTest {
 protected:
  template <class T>
  T await(asio::awaitable<T> op) {
    std::promise<T> done;
    auto f = done.get_future();
    // The coroutine holds op and done by reference. That works because f.get() below keeps this
    // frame alive until the value has been set. The awaitable is moved, so it can be awaited only
    // once.
    platform::shared_runtime().spawn([&]() -> asio::awaitable<void> { done.set_value(co_await std::move(op)); });
    return f.get();
  }
  void stage(asio::awaitable<query::StageOutcome> (*fn)(query::ChatTurn&), query::ChatTurn& turn) {
    // A stage that ends the turn gives another step and marks the test failed, but the test still
    // runs on, as this is an EXPECT.
    auto out = await(fn(turn));
    EXPECT_EQ(out.step, query::StageStep::Continue);
  }
  // A 384-float vector pointing mostly along axis `axis`.
  static std::vector<float> axis_vector(std::size_t axis, float spread = 0) {
    // The cosine between axis_vector(0) and axis_vector(0, s) is 1/sqrt(1 + s*s): a spread of 0.1
    // gives 0.995, 0.2 gives 0.981 and 0.3 gives 0.958. Different axes without spread that do not
    // overlap give 0.
    std::vector<float> v(intent_memory::kEmbeddingDimensions, 0.0f);
    v[axis] = 1.0f;
    v[(axis + 1) % v.size()] = spread;
    return v;
  }
  // The reply is the same vector whatever text is sent, so a test picks the scores through the
  // stored rows and not through the wording of the question.
  void embed_answers(const std::vector<float>& v) {
    embed_.on("POST", "/api/embed", {.body = json{{"embeddings", json::array({v})}}.dump()});
  }
  void remember(const std::string& text, const std::vector<float>& v, const std::string& intent, double confidence = 1.0) {
    // A failed ASSERT here leaves only this helper; the calling test goes on with the row missing.
    ASSERT_TRUE(pool_.execute("INSERT INTO intent_memory (query_text, embedding, intent, confidence) VALUES (?1, ?2, ?3, ?4)",
                              {text, intent_memory::embedding_to_blob(v), intent, confidence}));
  }
  std::vector<std::string> warnings(const log::Capture& c) {
    std::vector<std::string> out;
    // The level and the prefix are both checked, so warnings from other parts of the turn do not
    // change the counts the tests expect.
    for (const auto& r : c.records())
      if (r.level == log::Level::Warn && r.message.starts_with("[query_rewrite]")) out.push_back(r.message);
    return out;
  }
};

// The user line matters most: the fallback is this last user question, a space and the follow-up.
const std::vector<query::pipeline::HistoryMessage> kWeather = {{"user", "what is the weather in Paris today?"},
                                                               {"assistant", "Sunny, 24\u00b0C."}};

TEST_F(TurnRouting, RewriteBodyIsExactAndEveryOutcomeIsLogged) {
  // The prompt comes from the real builder, so the test fixes the envelope around it and not the
  // prompt's wording.
  const std::string prompt = orchestrator::build_contextualize_prompt("and London?", kWeather);
  // The body is compared as text, so key order counts. ordered_json keeps the order written here,
  // where plain json would sort the keys.
  const std::string expected_body =
      nlohmann::ordered_json{
          {"messages",
           nlohmann::ordered_json::array(
               {nlohmann::ordered_json{{"role", "system"}, {"content", std::string(orchestrator::REWRITE_SYSTEM_PROMPT)}},
                nlohmann::ordered_json{{"role", "user"}, {"content", prompt}}})},
           {"temperature", 0.0},
           {"max_tokens", 32},
           {"cache_prompt", true},
           {"stream", false}}
          .dump();
  const std::string fallback = "what is the weather in Paris today? and London?";
  // The content is passed as json and not as a string, so that one case can put the number 5 where
  // text is expected.
  auto content = [](const json& c) { return json{{"choices", {{{"message", {{"content", c}}}}}}}.dump(); };
  struct Case {
    const char* name;
    test::StubReply reply;
    std::string standalone;
    std::string warning;  // "" for none
  } cases[] = {
      {"accepted without its quotes", {.body = content(" \"What is the weather in London today?\" ")},
       "What is the weather in London today?", ""},
      {"not a question", {.body = content("What is the weather in London today")}, fallback,
       "[query_rewrite] rejected \"What is the weather in London today\" (empty or not a question) \u2014 using fallback"},
      {"no content", {.body = R"({"choices":[]})"}, fallback,
       "[query_rewrite] rejected \"\" (empty or not a question) \u2014 using fallback"},
      {"content not a string", {.body = content(5)}, fallback,
       "[query_rewrite] rejected \"\" (empty or not a question) \u2014 using fallback"},
      {"HTTP error", {.status = 503, .body = "busy"}, fallback,
       "[query_rewrite] HTTP 503 Service Unavailable \u2014 using fallback"},
      {"bad JSON", {.body = "not json"}, fallback, "[query_rewrite] JSON parse error: "},
      {"stalled body", {.chunks = {"{\"choices\":", "[]}"}, .chunk_delay = 3s}, fallback,
       "[query_rewrite] timed out (>300 ms) \u2014 using fallback"},
  };
  // The stalled case spaces its chunks 3 s apart against a limit of 300 ms: the limit must cover
  // reading the body too, not only the wait for the first bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, wait_for could return the request of an earlier case, whose body is the same,
    // and hide a request that was not sent.
    rewrite_.clear_requests();
    rewrite_.on("POST", "/v1/chat/completions", c.reply);
    log::Capture capture;
    auto standalone = await(query::contextualize("and London?", kWeather, 300ms));
    EXPECT_EQ(standalone, c.standalone);
    auto req = rewrite_.wait_for("/v1/chat/completions", 1s);
    ASSERT_TRUE(req);
    // The request does not depend on what comes back, so it is checked for the failing replies as
    // well.
    EXPECT_EQ(req->body, expected_body);
    auto w = warnings(capture);
    if (c.warning.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      // Only the start is compared, because the JSON error case goes on with the parser's own
      // text.
      EXPECT_TRUE(w[0].starts_with(c.warning)) << w[0];
    }
    // This line is logged for fallbacks as well as accepted rewrites, with the question that is
    // really used.
    EXPECT_TRUE(capture.contains("[contextualize] and London? \u2192 " + c.standalone));
  }
}

TEST_F(TurnRouting, RewriteServerDownFallsBack) {
  // Nothing is expected to listen on this port, so the connection fails well within the 2 s limit
  // and the warning is a request error, not a timeout.
  test::ScopedEnv host("LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  log::Capture capture;
  auto standalone = await(query::contextualize("and London?", kWeather, 2s));
  EXPECT_EQ(standalone, "what is the weather in Paris today? and London?");
  auto w = warnings(capture);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("[query_rewrite] request error: ")) << w[0];
}

TEST_F(TurnRouting, OnlySearchFollowUpsWithHistoryAreRewritten) {
  rewrite_.on("POST", "/v1/chat/completions",
              {.body = R"({"choices":[{"message":{"content":"What is the weather in London today?"}}]})"});
  struct Case {
    std::string text;
    bool with_history;
    bool rewritten;
  } cases[] = {{"and London?", true, true},
               {"and London?", false, false},
               {"what are you doing there", true, false}};  // GroundTruth by its phrase, a follow-up by "there"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rewrite_.clear_requests();
    query::ChatTurn turn(services_, {.text = c.text, .session_id = "s"});
    // route_intent is called on its own here, so the test fills in the query that it reads.
    turn.query = c.text;
    if (c.with_history) turn.history = kWeather;
    stage(query::stages::route_intent, turn);
    // The count tells a turn that was not rewritten from one whose rewrite failed: a failed
    // rewrite would still have sent a request.
    EXPECT_EQ(rewrite_.count("/v1/chat/completions"), c.rewritten ? 1u : 0u);
    EXPECT_EQ(turn.standalone, c.rewritten ? "What is the weather in London today?" : c.text);
  }
}

TEST(KnnVote, TheScoreCases) {
  using S = intent_memory::LabelledScore;
  // The cases fix these rules: the three best scores are kept, the best must reach 0.85, and two
  // kept votes must agree. Labels other than exactly "Chat" count as Search. With five scores, the
  // top three give Chat two to one, although all five would give Search three to two. With four
  // equal scores, the first three in input order are Chat, Search, Search, hence Search.
  struct Case {
    const char* name;
    std::vector<S> scored;
    std::optional<QueryIntent> intent;
  } cases[] = {
      {"two of three say Chat", {{0.88f, "Search"}, {0.91f, "Chat"}, {0.86f, "Chat"}}, QueryIntent::Chat},
      {"only the best must reach 0.85", {{0.91f, "Chat"}, {0.84f, "Chat"}, {0.80f, "Chat"}}, QueryIntent::Chat},
      {"best 0.849", {{0.849f, "Chat"}, {0.84f, "Chat"}, {0.80f, "Chat"}}, std::nullopt},
      {"exactly 0.85 passes", {{0.85f, "Search"}, {0.5f, "llm"}, {0.1f, "Chat"}}, QueryIntent::Search},
      {"any other label votes Search", {{0.95f, "chat"}, {0.9f, "Search"}, {0.9f, "Chat"}}, QueryIntent::Search},
      {"two kept, split", {{0.95f, "Chat"}, {0.9f, "Search"}}, std::nullopt},
      {"two kept, agreeing", {{0.95f, "Chat"}, {0.9f, "Chat"}}, QueryIntent::Chat},
      {"one kept", {{0.99f, "Chat"}}, std::nullopt},
      {"none", {}, std::nullopt},
      {"only the three best vote", {{0.9f, "Search"}, {0.99f, "Chat"}, {0.2f, "Search"}, {0.95f, "Chat"}, {0.1f, "Search"}},
       QueryIntent::Chat},
      {"equal scores keep the query's order", {{0.9f, "Chat"}, {0.9f, "Search"}, {0.9f, "Search"}, {0.9f, "Chat"}},
       QueryIntent::Search},
  };
  for (const auto& c : cases) {
    auto d = intent_memory::knn_vote(c.scored);
    EXPECT_EQ(d ? std::optional(d->intent) : std::nullopt, c.intent) << c.name;
  }
  // The best score comes second in the input, so taking the first element without sorting would
  // report 0.9.
  auto d = intent_memory::knn_vote({{0.9f, "Chat"}, {0.97f, "Chat"}});
  ASSERT_TRUE(d);
  EXPECT_FLOAT_EQ(d->best_score, 0.97f);
}

TEST_F(TurnRouting, KnnVotesOverStoredRowsAndRecordsTheHit) {
  // The three nearest rows score 0.995 Chat, 0.981 Chat and 0.958 Search, so Chat wins two to one.
  // The low-confidence row equals the question's vector and would score 1.0, so the logged 0.995
  // also shows that it was left out.
  const auto q = axis_vector(0);
  embed_answers(q);
  remember("how do you feel", axis_vector(0, 0.1f), "Chat");
  remember("what's up", axis_vector(0, 0.2f), "Chat");
  remember("find my invoice", axis_vector(0, 0.3f), "Search");
  remember("far away", axis_vector(7), "Search");
  remember("low confidence", q, "Search", 0.2);         // below 0.3: not read
  remember("other length", std::vector<float>(8, 1.0f), "Search");  // scores 0
  log::Capture capture;
  auto d = await(intent_memory::classify_knn(pool_, "feeling good today?", 2s));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->intent, QueryIntent::Chat);
  EXPECT_TRUE(capture.contains("[intent/knn] hit score=0.995 \u2192 Chat"));
  auto req = embed_.wait_for("/api/embed", 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(json::parse(req->body), json({{"model", "nomic-embed-text"}, {"input", "feeling good today?"}}));
  // Three rows vote, but the hit adds one in total, not one per voter. The value is waited for, as
  // it need not be there when the classifier returns.
  EXPECT_TRUE(wait_value("SELECT SUM(hit_count) FROM intent_memory", std::int64_t{1}));
}

TEST_F(TurnRouting, WithoutEmbeddingsUndecidedQuestionsAreDefaultSearchAtHalfConfidence) {
  struct Case {
    const char* name;
    test::StubReply reply;
  } cases[] = {{"server error", {.status = 500}},
               {"no embeddings", {.body = R"({"embeddings":[]})"}},
               {"not JSON", {.body = "x"}},
               {"too slow", {.body = "{}", .delay = 2s}}};
  // The shortened limit makes the 2 s reply of the last case run out of time.
  services_.limits.intent_embed = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    embed_.on("POST", "/api/embed", c.reply);
    // Words that no rule matches, so the decision falls to the embeddings and, when they fail, to
    // the default.
    query::ChatTurn turn(services_, {.text = "zorblax quintessential", .session_id = "s"});
    turn.query = turn.standalone = turn.text;
    stage(query::stages::route_intent, turn);
    EXPECT_FALSE(turn.decided_by_rule);
    EXPECT_EQ(turn.classifier, "default");
    EXPECT_EQ(turn.intent, QueryIntent::Search);
    // Events from routing are dropped, so the count below covers open_trace alone.
    window_.clear();
    stage(query::stages::open_trace, turn);
    ASSERT_EQ(window_.count("thought-trace"), 1u);
    EXPECT_EQ(window_.payloads("thought-trace")[0].dump(),
              R"({"classifier":"default","confidence":0.5,"elapsed_ms":0,"hop_type":"INTENT_CLASSIFIED","intent":"SEARCH"})");
  }
  // One event for each of the four cases, since the database is kept across the loop.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM learning_events WHERE kind = 'intent_default'", std::int64_t{4}));
}

TEST_F(TurnRouting, ModelChoiceFollowsProviderIntentAndHeat) {
  // Asked from the model manager rather than written out, so this case follows whatever the
  // built-in default is.
  const std::string active_default = llm::model_manager::default_chat_model(std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> active;
    QueryIntent intent;
    bool hot;
    std::string model;
  } cases[] = {
      {"no provider: the active model's default", std::nullopt, std::nullopt, QueryIntent::Chat, false, active_default},
      {"the configured active model", "ollama", "mistral:7b", QueryIntent::Search, false, "mistral:7b"},
      {"provider case matters", "Claude", "mistral:7b", QueryIntent::Chat, false, "mistral:7b"},
      {"claude: the orchestrator's choice", "claude", "mistral:7b", QueryIntent::Chat, false, "llama3.1:8b"},
      {"openai_compat: the orchestrator's choice", "openai_compat", std::nullopt, QueryIntent::Search, false,
       "llama3.1:8b"},
      {"cloud provider on a hot machine", "openai_compat", std::nullopt, QueryIntent::Chat, true, "qwen2.5:3b"},
      {"ground truth", "ollama", "mistral:7b", QueryIntent::GroundTruth, false, "GROUND_TRUTH_INJECTION"},
      {"ground truth on a hot machine", std::nullopt, std::nullopt, QueryIntent::GroundTruth, true, "qwen2.5:3b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent row is itself a case here; a provider or model left from the previous case would
    // change the choice.
    ASSERT_TRUE(pool_.execute("DELETE FROM config"));
    if (c.provider)
      ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('chat_provider', ?1)", {*c.provider}));
    if (c.active)
      ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('active_chat_model', ?1)", {*c.active}));
    set_temperature(c.hot ? 95 : 40);
    query::ChatTurn turn(services_, {.text = "q", .session_id = "s"});
    turn.intent = c.intent;
    // Routing is skipped, so the classifier is set by hand; open_trace reports "rules" with
    // confidence 1.0.
    turn.classifier = "rules";
    stage(query::stages::choose_model, turn);
    EXPECT_EQ(turn.model_id, c.model);
    window_.clear();
    stage(query::stages::open_trace, turn);
    // The first hop took number 0, so this is the number for the next one.
    EXPECT_EQ(turn.hop_seq, 1u);
    auto row = pool_.query_row("SELECT intent, model_id, status FROM traces WHERE trace_id = ?1", {turn.trace_id});
    // The first check is for a failed query, the second for a query that found no row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row)[0].as_text(), c.intent == QueryIntent::GroundTruth ? "GROUND_TRUTH"
                                    : c.intent == QueryIntent::Chat      ? "CHAT"
                                                                         : "SEARCH");
    EXPECT_EQ((**row)[1].as_text(), c.model);
    EXPECT_EQ((**row)[2].as_text(), "RUNNING");
    const json hop = window_.payloads("thought-trace").at(0);
    // The event has no ground-truth value: such a turn is shown as SEARCH here, while its trace
    // row says GROUND_TRUTH.
    EXPECT_EQ(hop["intent"], c.intent == QueryIntent::Chat ? "CHAT" : "SEARCH");
    EXPECT_EQ(hop["confidence"], 1.0);
    EXPECT_EQ(hop["classifier"], "rules");
  }
}

TEST_F(TurnRouting, KnnClassifierReportsFixedConfidence) {
  query::ChatTurn turn(services_, {.text = "q", .session_id = "s"});
  turn.intent = QueryIntent::Chat;
  turn.classifier = "knn";
  turn.model_id = "m";
  stage(query::stages::open_trace, turn);
  // The text is compared, so a float widened to double, which would print as 0.8500000238418579,
  // fails. The turn carries no score: the value is fixed for this classifier, beside 1.0 for rules
  // and 0.5 for the default.
  EXPECT_EQ(window_.payloads("thought-trace").at(0)["confidence"].dump(), "0.85");
}


TEST_F(TurnRouting, TheStandaloneQuestionIsRoutedAgain) {
  // The rewrite turns a referring question into one about the assistant itself: the second routing sees it.
  rewrite_.on("POST", "/v1/chat/completions", {.body = R"({"choices":[{"message":{"content":"what is zembra?"}}]})"});
  query::ChatTurn turn(services_, {.text = "and that?", .session_id = "s"});
  turn.query = turn.text;
  turn.history = {{"user", "tell me about this app"}, {"assistant", "It is an assistant."}};
  stage(query::stages::route_intent, turn);
  // The flag describes the question as typed and stays set, although the rewritten question stands
  // on its own.
  EXPECT_TRUE(turn.follow_up);
  EXPECT_EQ(turn.standalone, "what is zembra?");
  EXPECT_EQ(turn.intent, QueryIntent::GroundTruth);
  EXPECT_EQ(turn.classifier, "rules");
  // The rewritten question decides the intent, yet only one event is recorded for the turn.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM learning_events WHERE kind = 'intent_sync'", std::int64_t{1}));
}

}  // namespace
