// Learning events and the learning metrics through the dispatcher, on a real encrypted database.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"
#include "metrics/learning.h"

namespace zembra {
namespace {

using nlohmann::json;

// Checks how rows of learning_events become counts and rates over a seven-day window, and which
// events the UI may add. Most tests insert rows directly with a chosen age, then read them back
// through the get_learning_metrics command. The fixture gives the dispatcher a copy of its pool,
// and both reach the same database, so an insert on one side shows in the next reply on the other.
class LearningMetrics : public test::DbTest {
 protected:
  LearningMetrics() {
    pool_ = open();
    h_.state.manage(std::make_shared<db::DbPool>(pool_));
    main::register_learning_commands(h_.d());
  }
  ~LearningMetrics() override { pool_.close(); }

  // The age is an SQLite datetime modifier relative to now, such as "-8 days". A failing ASSERT
  // leaves this helper but not the test that called it.
  void events(const std::string& kind, int n, const std::string& age = "-1 hours") {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(pool_.execute("INSERT INTO learning_events (kind, occurred_at) VALUES (?1, datetime('now', ?2))",
                                {kind, age}));
  }
  json metrics() { return json::parse(h_.call("get_learning_metrics", "{}")); }

  db::DbPool pool_;
  test::DispatchHarness h_;
};

TEST_F(LearningMetrics, AnEmptyTableGivesZeroCountsAndNullRates) {
  const std::string reply = h_.call("get_learning_metrics", "{}");
  // Comparing the raw text also fixes the member order and tells null from 0: a rate with nothing
  // to divide by is null.
  EXPECT_EQ(reply,
            R"({"counts":{"cache_hit":0,"cache_miss":0,"intent_default":0,"intent_knn":0,"intent_llm":0,)"
            R"("intent_llm_timeout":0,"intent_sync":0,"regenerate":0,"response":0,"thumb_down":0,"thumb_up":0},)"
            R"("rates":{"intent_memory_hit_rate":null,"regenerate_rate":null,"semantic_cache_hit_rate":null,)"
            R"("thumbs_up_ratio":null},"window_days":7})");
}

TEST_F(LearningMetrics, CountsAndRatesOverTheLastSevenDays) {
  events("intent_knn", 3);
  events("intent_default", 1);
  events("intent_sync", 5);
  events("regenerate", 2);
  events("cache_hit", 1);
  events("cache_miss", 3);
  events("thumb_up", 3);
  events("thumb_down", 1);
  // These three kinds are not among the eleven reported ones, so they must change neither the
  // counts nor thumbs_up_ratio.
  events("implicit_pos", 4);
  events("implicit_neg", 4);
  events("something_else", 2);
  events("intent_knn", 10, "-8 days");
  // Seven days are 604800 seconds, so these rows lie one second outside the window.
  events("response", 10, "-604801 seconds");
  json m = metrics();
  EXPECT_EQ(m["window_days"], 7);
  EXPECT_EQ(m["counts"]["intent_knn"], 3);
  EXPECT_EQ(m["counts"]["intent_sync"], 5);
  EXPECT_EQ(m["counts"]["response"], 0);
  EXPECT_EQ(m["counts"].size(), 11u);
  // 3 intent_knn out of 3 + 1 with intent_default gives 0.75. The five intent_sync rows stay out;
  // with them it would be 3 / 9.
  EXPECT_EQ(m["rates"]["intent_memory_hit_rate"], 0.75);
  EXPECT_EQ(m["rates"]["semantic_cache_hit_rate"], 0.25);
  // Two regenerates over no response in the window: the zero divisor gives null. One response
  // later the same rate is 2 / 1.
  EXPECT_EQ(m["rates"]["regenerate_rate"], nullptr);
  EXPECT_EQ(m["rates"]["thumbs_up_ratio"], 0.75);
  events("response", 1);
  EXPECT_EQ(metrics()["rates"]["regenerate_rate"], 2.0);  // may exceed 1

  // A failed read: zero counts, null rates, no error.
  ASSERT_TRUE(pool_.execute("DROP TABLE learning_events"));
  m = metrics();
  EXPECT_EQ(m["counts"]["intent_knn"], 0);
  EXPECT_EQ(m["rates"]["thumbs_up_ratio"], nullptr);
}

TEST_F(LearningMetrics, AnEventExactlySevenDaysOldCounts) {
  // The boundary needs the read to run within the second of the insert: retry when the clock ticked.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Rows of an earlier attempt have to go, or the count would exceed 1.
    ASSERT_TRUE(pool_.execute("DELETE FROM learning_events"));
    auto before = pool_.query_value("SELECT datetime('now')");
    events("thumb_up", 1, "-7 days");
    json m = metrics();
    auto after = pool_.query_value("SELECT datetime('now')");
    // datetime('now') has whole seconds. Equal texts before and after mean that insert and read
    // fell within one second; otherwise the row may already be too old and the attempt says
    // nothing.
    if ((*before)->as_text() != (*after)->as_text()) continue;
    EXPECT_EQ(m["counts"]["thumb_up"], 1);
    return;
  }
  FAIL() << "the clock ticked during every attempt";
}

TEST_F(LearningMetrics, TheUiMayRecordOnlyRegenerate) {
  // The kind must match exactly: another case, a trailing space, a kind that is counted but not
  // open to the UI, and empty text are all refused.
  for (const char* kind : {"Regenerate", "thumb_up", "regenerate ", ""}) {
    EXPECT_EQ(h_.call("record_learning_event", main::Payload(json{{"kind", kind}})),
              std::string("ERR:METRIC_KIND_INVALID: '") + kind + "' is not a frontend-recordable event");
  }
  EXPECT_EQ(h_.call("record_learning_event", main::Payload(json{{"kind", "regenerate"}})), "null");
  EXPECT_EQ(metrics()["counts"]["regenerate"], 1);
  EXPECT_EQ(metrics()["counts"]["thumb_up"], 0);
  // A failed insert still replies null.
  ASSERT_TRUE(pool_.execute("DROP TABLE learning_events"));
  EXPECT_EQ(h_.call("record_learning_event", main::Payload(json{{"kind", "regenerate"}})), "null");
}

TEST_F(LearningMetrics, ASpawnedEventNeverDelaysItsCaller) {
  // The write lock is held elsewhere: the spawn still returns at once and the row lands afterwards.
  auto conn = pool_.acquire();
  // BEGIN IMMEDIATE takes SQLite's write lock straight away, where a plain BEGIN would wait for
  // the first write.
  ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
  auto t0 = std::chrono::steady_clock::now();
  metrics::spawn_learning_event(pool_, metrics::kIntentKnn);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  // The pause gives the spawned insert time to run into the held lock before it is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE((*conn)->exec("COMMIT"));
  // Polls up to 200 times with 10 ms between, about two seconds, because nothing signals that the
  // row has landed.
  for (int i = 0; i < 200 && metrics()["counts"]["intent_knn"] != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(metrics()["counts"]["intent_knn"], 1);
}

}  // namespace
}  // namespace zembra
