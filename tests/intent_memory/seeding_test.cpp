// The start-up task of the intent memory on a real encrypted database: the decay of learned rows and the
// seeding attempts, with the embedding and the pauses through their seams.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "db/db_fixture.h"
#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra {
namespace {

namespace im = intent_memory;
using namespace std::chrono_literals;

// run() carries the start-up task through on the shared runtime and returns when it has ended, so
// a test can inspect tables, log and recorded pauses straight away. Embedding and clock are
// replaced: no service is contacted and the 15 s pauses cost no real time.
class Seeding : public test::DbTest {
 protected:
  Seeding() { pool_ = open(); }
  ~Seeding() override { pool_.close(); }

  // Runs the task to its end with a manual clock and an embedding that fails when `fails` says so.
  void run(std::function<bool(int call)> fails = {}, int max_attempts = 40) {
    im::SeedOptions o;
    o.clock = &clock_;
    o.max_attempts = max_attempts;
    o.embed = [this, fails](std::string text) -> asio::awaitable<std::optional<std::vector<float>>> {
      // The index keeps counting over attempts and over further run() calls in the same test, so a
      // condition such as call == 10 fails a single embedding and the retry gets through.
      const int call = calls_++;
      if (fails && fails(call)) co_return std::nullopt;
      std::vector<float> v(384, 0.0f);
      v[text.size() % 384] = 1.0f;
      co_return v;
    };
    // The options and the captures of the coroutine lambda must outlive the coroutine; blocking on
    // the future here ensures that.
    asio::co_spawn(platform::shared_runtime().executor(), im::decay_and_seed(pool_, o), asio::use_future).get();
  }
  std::int64_t count(const std::string& sql) {
    auto v = pool_.query_value(sql);
    return v && *v ? (*v)->as_int() : -1;
  }
  std::vector<std::string> messages(const log::Capture& c) {
    std::vector<std::string> out;
    for (auto& r : c.records())
      if (r.target == "zembra_desktop::intent_memory") out.push_back(r.message);
    return out;
  }

  db::DbPool pool_;
  platform::ManualClock clock_;
  std::atomic<int> calls_{0};
};

TEST_F(Seeding, PlantsTheSixtyEightExamplesOnceWithTheirLabels) {
  ASSERT_EQ(im::SEED_EXAMPLES.size(), 68u);
  int chat = 0;
  for (std::size_t i = 0; i < im::SEED_EXAMPLES.size(); ++i) {
    const bool is_chat = im::SEED_EXAMPLES[i].intent == "Chat";
    // Labels are checked by position: indexes 0 to 47 are Chat and 48 to 67 are not, which leaves
    // the 20 rows that the query below finds under Search.
    EXPECT_EQ(is_chat, i < 48) << i;
    chat += is_chat;
  }
  EXPECT_EQ(chat, 48);
  EXPECT_EQ(im::SEED_EXAMPLES[0].text, "how does inflation work?");
  EXPECT_EQ(im::SEED_EXAMPLES[9].text, "why can't I sleep well?");
  EXPECT_EQ(im::SEED_EXAMPLES[47].text, "and then what?");
  EXPECT_EQ(im::SEED_EXAMPLES[48].text, "what is the current bitcoin price?");
  EXPECT_EQ(im::SEED_EXAMPLES[67].text, "is this still valid?");

  log::Capture logs;
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory WHERE source = 'seed' AND confidence = 0.5 AND hit_count = 0 "
                  "AND last_used_at IS NULL AND length(embedding) = 1536"),
            68);
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory WHERE intent = 'Search'"), 20);
  auto rows = pool_.query("SELECT query_text, intent FROM intent_memory ORDER BY id");
  ASSERT_TRUE(rows);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i][0].as_text(), im::SEED_EXAMPLES[i].text);
    EXPECT_EQ((*rows)[i][1].as_text(), im::SEED_EXAMPLES[i].intent);
  }
  EXPECT_EQ(messages(logs), (std::vector<std::string>{"[intent_memory] decay: age_updated=Ok(0) culled_stale=Ok(0) culled_low=Ok(0)",
                                                      "[intent_memory] seeding 68 missing examples …",
                                                      "[intent_memory] seeded 68 examples"}));

  // A second start finds them all: no insert, the debug line only.
  logs.clear();
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory"), 68);
  EXPECT_EQ(messages(logs).back(), "[intent_memory] all 68 seeds present");
  for (const auto& r : logs.records())
    if (r.message.starts_with("[intent_memory] all 68")) EXPECT_EQ(r.level, log::Level::Debug);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Seeding, APartialAttemptKeepsItsRowsAndTheNextPlantsOnlyTheRest) {
  // An example whose text differs only in letter case does not count.
  ASSERT_TRUE(pool_.execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence) "
                            "VALUES ('Hello', x'00', 'Chat', 'seed', 0.5)"));
  log::Capture logs;
  // Calls 0 to 9 succeed and store ten rows; call 10 fails and ends the attempt. After one pause
  // the second attempt looks again for what is missing and plants 68 - 10 = 58.
  run([](int call) { return call == 10; });
  // 68 examples plus the 'Hello' row inserted above. The 69 distinct texts below show that the
  // retry did not store the first ten twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory WHERE source = 'seed'"), 69);
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory WHERE query_text = 'hello'"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT query_text) FROM intent_memory"), 69);
  EXPECT_EQ(clock_.sleeps(), std::vector<platform::Clock::Duration>{15s});
  auto m = messages(logs);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1], "[intent_memory] seeding 68 missing examples …");
  EXPECT_EQ(m[2], "[intent_memory] seeded 10 / 68 — embeddings unavailable, will retry");
  EXPECT_EQ(m[3], "[intent_memory] seeding 58 missing examples …");
  EXPECT_EQ(m[4], "[intent_memory] seeded 58 examples");
}

TEST_F(Seeding, AnUnreachableServiceGetsFortyAttemptsFifteenSecondsApart) {
  log::Capture logs;
  run([](int) { return true; });
  // A failed embedding ends its attempt at once, so 40 attempts make 40 calls and not 40 times 68.
  // The pauses lie between attempts, hence 39.
  EXPECT_EQ(calls_.load(), 40);
  EXPECT_EQ(clock_.sleeps(), std::vector<platform::Clock::Duration>(39, 15s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory"), 0);
  auto m = messages(logs);
  // One decay line, then a start line and a result line for each of the 40 attempts: 1 + 40 * 2 =
  // 81.
  ASSERT_EQ(m.size(), 81u);
  EXPECT_EQ(m.back(), "[intent_memory] seeded 0 / 68 — embeddings unavailable, will retry");
}

TEST_F(Seeding, AFailedSeedCheckEndsTheAttemptAndAFailedInsertIsSkipped) {
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse_one BEFORE INSERT ON intent_memory WHEN NEW.query_text = 'hey' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  log::Capture logs;
  run();
  // The trigger refuses 'hey' alone, so the other 67 are stored. The refused insert neither stops
  // the attempt nor leads to another one, as the last message shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory"), 67);
  EXPECT_EQ(messages(logs).back(), "[intent_memory] seeded 68 examples");

  ASSERT_TRUE(pool_.execute("ALTER TABLE intent_memory RENAME TO intent_memory_away"));
  logs.clear();
  run({}, 2);
  auto m = messages(logs);
  // One decay line and one warning for each of the two attempts. The decay line carries three
  // errors: a failed step does not keep the next from running.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "[intent_memory] decay: age_updated=Err(no such table: intent_memory) culled_stale=Err(no such "
                  "table: intent_memory) culled_low=Err(no such table: intent_memory)");
  EXPECT_EQ(m[1], "[intent_memory] seed check failed: no such table: intent_memory");
  for (const auto& r : logs.records())
    if (r.message.starts_with("[intent_memory] seed check failed")) EXPECT_EQ(r.level, log::Level::Warn);
}

TEST_F(Seeding, TheDecayAgesAndCullsLearnedRowsOnly) {
  struct Row {
    const char* text;
    const char* source;
    double confidence;
    int hits;
    const char* age;
    double after;  // -1: deleted
  };
  // Ageing multiplies by 0.97, so 0.5 becomes 0.485 and 1.0 becomes 0.97, while a row of 59 days
  // is too young. At 181 days the hit count decides: with 0 hits the row goes, with 2 it stays.
  // The seed keeps its 0.05 even after 400 days.
  const std::vector<Row> rows = {
      {"61 days at 0.1", "llm", 0.1, 3, "-61 days", -1},         // 0.097, then below 0.1
      {"61 days at 0.5", "thumbs_up", 0.5, 3, "-61 days", 0.485},
      {"59 days", "llm", 0.5, 0, "-59 days", 0.5},
      {"181 days unused", "llm", 1.0, 0, "-181 days", -1},
      {"181 days used", "llm", 1.0, 2, "-181 days", 0.97},
      {"recent but weak", "thumbs_up", 0.05, 1, "-1 days", -1},
      {"old weak seed", "seed", 0.05, 0, "-400 days", 0.05},
  };
  for (const auto& r : rows)
    ASSERT_TRUE(pool_.execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence, "
                              "hit_count, created_at) VALUES (?1, x'0000803f', 'Chat', ?2, ?3, ?4, datetime('now', ?5))",
                              {r.text, r.source, r.confidence, r.hits, r.age}));
  log::Capture logs;
  im::SeedOptions o;
  o.clock = &clock_;
  // A single attempt with an embedding that yields nothing plants no examples, so the table holds
  // just the rows above.
  o.max_attempts = 1;
  o.embed = [](std::string) -> asio::awaitable<std::optional<std::vector<float>>> { co_return std::nullopt; };
  asio::co_spawn(platform::shared_runtime().executor(), im::decay_and_seed(pool_, o), asio::use_future).get();
  for (const auto& r : rows) {
    auto v = pool_.query_value("SELECT confidence FROM intent_memory WHERE query_text = ?1", {r.text});
    ASSERT_TRUE(v);
    if (r.after < 0) EXPECT_FALSE(*v) << r.text;
    else if (*v) EXPECT_NEAR((*v)->as_real(), r.after, 1e-12) << r.text;
    else ADD_FAILURE() << r.text << " was deleted";
  }
  // Ageing touches the two 61-day and the two 181-day rows. The unused one is culled as stale,
  // then two as weak: the one aged from 0.1 to 0.097 and the one at 0.05. If the weak rows were
  // culled before the ageing, the row at 0.1 would survive.
  EXPECT_EQ(messages(logs).front(), "[intent_memory] decay: age_updated=Ok(4) culled_stale=Ok(1) culled_low=Ok(2)");
}

}  // namespace
}  // namespace zembra
