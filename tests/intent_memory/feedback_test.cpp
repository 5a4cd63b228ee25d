// Hits and feedback on a real encrypted database, the feedback and similarity commands through the
// dispatcher, with the embedding service played by a loopback stand-in that maps texts to vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"
#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

namespace im = intent_memory;
using nlohmann::json;

// A 384-float vector with the given leading values.
std::vector<float> vec(std::initializer_list<float> head) {
  // The copy does no bounds check, so the head must hold at most 384 values. The zero tail adds
  // nothing to a dot product, so the cosine of two such vectors follows from their heads.
  std::vector<float> v(384, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

class Feedback : public test::DbTest {
 protected:
  Feedback() {
    pool_ = open();
    h_.state.manage(std::make_shared<db::DbPool>(pool_));
    main::register_learning_commands(h_.d());
  }
  ~Feedback() override { pool_.close(); }

  void text(const std::string& t, std::vector<float> v) { embeddings_.set(t, std::move(v)); }
  std::int64_t row(const std::string& source, double confidence, std::vector<float> v = vec({1}),
                   const std::string& created = "-1 hours") {
    // One connection is held for both calls, because last_insert_rowid() belongs to the connection
    // that did the insert; another one from the pool could give a different id.
    auto conn = pool_.acquire();
    EXPECT_TRUE((*conn)->execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence, "
                                 "created_at) VALUES ('example', ?1, 'Chat', ?2, ?3, datetime('now', ?4))",
                                 {im::embedding_to_blob(v), source, confidence, created}));
    return (*conn)->last_insert_rowid();
  }
  std::optional<std::pair<double, std::string>> state_of(std::int64_t id) {
    auto r = pool_.query_row("SELECT confidence, source FROM intent_memory WHERE id = ?1", {id});
    if (!r || !*r) return std::nullopt;
    return std::make_pair((**r)[0].as_real(), (**r)[1].as_text());
  }
  std::map<std::string, std::int64_t> events() {
    std::map<std::string, std::int64_t> out;
    auto rows = pool_.query("SELECT kind, COUNT(*) FROM learning_events GROUP BY kind");
    for (auto& r : *rows) out[r[0].as_text()] = r[1].as_int();
    return out;
  }
  // Waits for the spawned learning events to land.
  std::map<std::string, std::int64_t> events_after(std::size_t total) {
    // A command can return before its event is written, hence the polling: 200 rounds of 10 ms,
    // about two seconds. On time-out the caller gets the last counts and fails at its own
    // expectations without hanging.
    for (int i = 0; i < 200; ++i) {
      auto e = events();
      std::size_t n = 0;
      for (auto& [k, c] : e) n += static_cast<std::size_t>(c);
      if (n >= total) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return events();
  }

  db::DbPool pool_;
  test::DispatchHarness h_;
  test::StubServer stub_;
  // Declared after stub_, whose url() it needs. Members are destroyed in reverse order, so the
  // override goes before the server it points to.
  test::ScopedEnv host_{"OLLAMA_HOST", stub_.url()};
  test::EmbeddingTable embeddings_{stub_, R"({"error":"unknown text"})"};
};

TEST_F(Feedback, TheRulesOfExplicitAndImplicitFeedback) {
  text("q", vec({1}));
  struct Case {
    const char* name;
    const char* command;
    bool positive;
    const char* source;
    double confidence;
    double after;  // -1: deleted
    const char* source_after;
  };
  // Explicit feedback moves the confidence by -0.25 or +0.15, implicit feedback by 0.05 either
  // way. The result is capped at 1.0, and a seed does not sink below 0.5. For learned rows 0.3 -
  // 0.25 = 0.05 means deletion, while 0.12 - 0.05 = 0.07 stays. A positive vote turns llm into
  // thumbs_up but leaves a seed a seed.
  const std::vector<Case> cases = {
      {"explicit down on a seed at the floor", "submit_message_feedback", false, "seed", 0.5, 0.5, "seed"},
      {"explicit down on a seed at 0.9", "submit_message_feedback", false, "seed", 0.9, 0.65, "seed"},
      {"explicit down on thumbs_up at 0.3 deletes", "submit_message_feedback", false, "thumbs_up", 0.3, -1, ""},
      {"implicit down on thumbs_up at 0.3", "submit_implicit_feedback", false, "thumbs_up", 0.3, 0.25, "thumbs_up"},
      {"explicit down on llm at 0.2 clamps and deletes", "submit_message_feedback", false, "llm", 0.2, -1, ""},
      {"implicit down on llm at 0.12 keeps it", "submit_implicit_feedback", false, "llm", 0.12, 0.07, "llm"},
      {"explicit up on a seed at 0.95", "submit_message_feedback", true, "seed", 0.95, 1.0, "seed"},
      {"explicit up relabels llm", "submit_message_feedback", true, "llm", 0.5, 0.65, "thumbs_up"},
      {"implicit up relabels llm", "submit_implicit_feedback", true, "llm", 0.5, 0.55, "thumbs_up"},
      {"implicit up keeps thumbs_up", "submit_implicit_feedback", true, "thumbs_up", 0.99, 1.0, "thumbs_up"},
  };
  log::Capture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An emptied table makes the new row the sole candidate for "q", so no case can hit a row left
    // by an earlier one.
    ASSERT_TRUE(pool_.execute("DELETE FROM intent_memory"));
    const std::int64_t id = row(c.source, c.confidence);
    EXPECT_EQ(h_.call(c.command, main::Payload(json{{"queryText", "q"}, {"positive", c.positive}})), "null");
    auto s = state_of(id);
    if (c.after < 0) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_NEAR(s->first, c.after, 1e-12);
      EXPECT_EQ(s->second, c.source_after);
    }
  }
  EXPECT_TRUE(logs.contains("[intent_memory] feedback \U0001F44E applied to entry "));
  EXPECT_TRUE(logs.contains(" (sim=1.00, was 0.90)"));
  EXPECT_TRUE(logs.contains("[intent_memory] feedback \U0001F44D applied to entry "));
  // Ten cases give ten events, four of them explicit down votes. The cases that delete their row
  // still leave an event behind.
  auto e = events_after(cases.size());
  EXPECT_EQ(e["thumb_down"], 4);
  EXPECT_EQ(e["thumb_up"], 2);
  EXPECT_EQ(e["implicit_neg"], 2);
  EXPECT_EQ(e["implicit_pos"], 2);
}

TEST_F(Feedback, FailuresAreTheCommandsErrorsOrSkippedQuietly) {
  text("q", vec({1}));
  text("far", vec({3, 4}));  // similarity 0.6 with the stored (1, 0, ...)
  text("close", vec({4, 3}));  // 0.8
  log::Capture logs("debug");
  EXPECT_EQ(h_.call("submit_message_feedback", main::Payload(json{{"queryText", "q"}, {"positive", true}})),
            "ERR:No matching intent memory entry found");
  EXPECT_EQ(h_.call("submit_implicit_feedback", main::Payload(json{{"queryText", "q"}, {"positive", true}})), "null");
  EXPECT_TRUE(logs.contains("[intent_memory] implicit feedback skipped: No matching intent memory entry found"));

  const std::int64_t id = row("seed", 0.5);
  EXPECT_EQ(h_.call("submit_message_feedback", main::Payload(json{{"queryText", "far"}, {"positive", false}})),
            "ERR:Best match similarity 0.60 below 0.70 threshold");
  EXPECT_EQ(h_.call("submit_implicit_feedback", main::Payload(json{{"queryText", "far"}, {"positive", true}})), "null");
  EXPECT_TRUE(logs.contains("implicit feedback skipped: Best match similarity 0.60 below 0.78 threshold"));
  // Exact comparison works here because 0.5 has an exact binary form and a refused feedback must
  // not touch the row.
  EXPECT_EQ(state_of(id)->first, 0.5);

  EXPECT_EQ(h_.call("submit_message_feedback", main::Payload(json{{"queryText", "unknown"}, {"positive", true}})),
            "ERR:Ollama unavailable — cannot embed feedback query");

  // Rows below 0.1 are out of reach.
  ASSERT_TRUE(pool_.execute("UPDATE intent_memory SET confidence = 0.09"));
  EXPECT_EQ(h_.call("submit_message_feedback", main::Payload(json{{"queryText", "q"}, {"positive", true}})),
            "ERR:No matching intent memory entry found");
  // Back above 0.1 the row can be found again, so the next error comes from the trigger. This has
  // to run first, as the trigger would block this update too.
  ASSERT_TRUE(pool_.execute("UPDATE intent_memory SET confidence = 0.5"));

  ASSERT_TRUE(pool_.execute("CREATE TRIGGER frozen BEFORE UPDATE ON intent_memory BEGIN SELECT RAISE(ABORT, 'frozen'); END"));
  // "close" scores 0.8, above the 0.70 needed, so the command gets as far as its UPDATE. The text
  // given to RAISE becomes the error unchanged.
  EXPECT_EQ(h_.call("submit_message_feedback", main::Payload(json{{"queryText", "close"}, {"positive", true}})),
            "ERR:frozen");
  // Every command recorded its event first, whatever the outcome.
  auto e = events_after(7);
  // Explicit up went out for "q", "unknown", "q" and "close", explicit down for "far", implicit up
  // for "q" and "far": 4 + 1 + 2 = 7.
  EXPECT_EQ(e["thumb_up"], 4);
  EXPECT_EQ(e["thumb_down"], 1);
  EXPECT_EQ(e["implicit_pos"], 2);
}

TEST_F(Feedback, TheNearestRowWinsAndTheLessRecentlyUsedOnATie) {
  text("q", vec({1}));
  const std::int64_t older = row("llm", 0.5, vec({1}), "-2 days");
  const std::int64_t newer = row("llm", 0.5, vec({1}), "-1 days");
  const std::int64_t other = row("llm", 0.5, vec({0, 1}), "-1 hours");
  // The first two rows both score 1.0 and were inserted without a last_used_at; the one created
  // longer ago is expected to win. An explicit up relabels llm as thumbs_up, so the label shows
  // which row was chosen.
  ASSERT_TRUE(im::apply_feedback(pool_, "q", true, im::EXPLICIT_FEEDBACK));
  EXPECT_EQ(state_of(older)->second, "thumbs_up");
  EXPECT_EQ(state_of(newer)->second, "llm");
  EXPECT_EQ(state_of(other)->second, "llm");
}

TEST_F(Feedback, ConcurrentFeedbackOnOneRowLosesNoUpdate) {
  text("q", vec({1}));
  const std::int64_t id = row("seed", 0.5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([this] { EXPECT_TRUE(im::apply_feedback(pool_, "q", true, im::IMPLICIT_FEEDBACK)); });
  for (auto& t : threads) t.join();
  // Three steps of 0.05 from 0.5 give 0.65. If threads read the same starting value and each wrote
  // back its own sum, the row would end at 0.60 or 0.55.
  EXPECT_NEAR(state_of(id)->first, 0.65, 1e-12);
}

TEST_F(Feedback, AHitIsRecordedFromASimilarityOfPointEight) {
  auto hits = [&](std::int64_t id) {
    auto v = pool_.query_value("SELECT hit_count FROM intent_memory WHERE id = ?1", {id});
    return (*v)->as_int();
  };
  auto hit = [&](std::vector<float> q) {
    asio::co_spawn(platform::shared_runtime().executor(), im::record_hit(std::move(q), pool_), asio::use_future).get();
  };
  const std::int64_t a = row("seed", 0.5);
  hit(vec({4, 3}));  // exactly 0.8
  EXPECT_EQ(hits(a), 1);
  EXPECT_FALSE(pool_.query_value("SELECT last_used_at FROM intent_memory WHERE id = ?1", {a}).value()->is_null());
  // The second component makes this a unit vector, so its cosine with (1, 0, ...) is 0.79, just
  // short of the limit.
  hit(vec({0.79f, std::sqrt(1 - 0.79f * 0.79f)}));
  EXPECT_EQ(hits(a), 1);
  // Equal scores: the row read later; rows under 0.3 are not read.
  const std::int64_t b = row("seed", 0.5);
  const std::int64_t weak = row("llm", 0.29);
  // All three rows have similarity 1.0. The weak one was inserted last, so it could take the tie
  // if the 0.3 limit did not keep it out.
  hit(vec({1}));
  EXPECT_EQ(hits(a), 1);
  EXPECT_EQ(hits(b), 1);
  EXPECT_EQ(hits(weak), 0);
}

TEST_F(Feedback, PairSimilarity) {
  text("a", vec({1, 2, 3}));
  text("b", vec({2, 4, 6}));
  text("c", vec({0, 0, 0, 1}));
  // (2, 4, 6) is twice (1, 2, 3), so the cosine is 1 despite the different lengths. The tolerance
  // allows for rounding.
  const std::string same = h_.call("query_pair_similarity", main::Payload(json{{"a", "a"}, {"b", "b"}}));
  EXPECT_NEAR(json::parse(same).get<double>(), 1.0, 1e-6) << same;
  EXPECT_EQ(h_.call("query_pair_similarity", main::Payload(json{{"a", "a"}, {"b", "c"}})), "0.0");
  EXPECT_EQ(h_.call("query_pair_similarity", main::Payload(json{{"a", "a"}, {"b", "missing"}})), "null");
  stub_.stop();
  EXPECT_EQ(h_.call("query_pair_similarity", main::Payload(json{{"a", "a"}, {"b", "a"}})), "null");
  EXPECT_EQ(events(), (std::map<std::string, std::int64_t>{}));
}

TEST_F(Feedback, BothEmbeddingsOfAPairAreInFlightTogether) {
  text("a", vec({1}));
  stub_.on_call("POST", "/api/embed", [](const test::StubRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return test::StubReply{.body = json{{"embeddings", json::array({vec({1})})}}.dump()};
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h_.call("query_pair_similarity", main::Payload(json{{"a", "x"}, {"b", "y"}})), "1.0");
  // Two calls in a row would take at least 1400 ms, overlapping ones about 700 ms, so 1300 ms
  // tells them apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1300));
}

}  // namespace
}  // namespace zembra
