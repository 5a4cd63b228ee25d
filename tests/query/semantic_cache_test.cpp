// The semantic cache on a real SQLCipher database, with the question's embedding requested from a
// loopback stand-in of the embedding service through the program's embedding request.
#include "query/semantic_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db_fixture.h"
#include "embed/tests_async.h"
#include "intent_memory/intent_memory.h"
#include "support/stub_server.h"
#include "util/blake3.h"

namespace zembra {
namespace {

using namespace query::pipeline;
namespace semantic = query::semantic;
using json = nlohmann::json;

// A unit vector in the plane of axes 0 and 1 whose cosine with axis 0 is `cos`.
std::vector<float> at_cosine(double cos, std::size_t n = 384) {
  std::vector<float> v(n, 0.0f);
  // v[0] is the dot product with at_cosine(1.0), and v[1] makes up the rest of the length: cos 0.6
  // gives 0.6 and 0.8. It needs n of at least 2 and cos within -1 to 1, since the square root of a
  // negative number is NaN.
  v[0] = static_cast<float>(cos);
  v[1] = static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

class SemanticCache : public test::DbTest {
 protected:
  void SetUp() override {
    pool = open();
  }
  void TearDown() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // spawned tasks end before the pool closes
    pool.close();
  }

  void embeds_as(const std::string& text, std::vector<float> v) { embeddings.set(text, std::move(v)); }
  void entry(const std::string& text, const std::string& embedding_json, const std::string& response,
             const std::string& created_at = "2026-01-01 00:00:00") {
    // Writes the row directly instead of through store_cache_entry, so a test can plant an
    // unusable embedding or pick the age that decides scan order. A failed ASSERT here leaves this
    // helper, not the calling test.
    ASSERT_TRUE(pool.execute(
        "INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, model_used, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'm', ?5)",
        {util::blake3_hex(text), embedding_json, text, response, created_at}));
  }
  CacheTurn turn(const std::string& query) {
    // The session and model set here are the ones the tests expect back in the user's
    // chat_messages row.
    return {.query = query, .session_id = "s1", .model_id = "llama3.1:8b", .trace_id = "t1",
            .started_at = std::chrono::steady_clock::now(), .clock = nullptr};
  }
  // The SQL must succeed and give a first row, as COUNT(*) does even on an empty table.
  std::int64_t count(const std::string& sql) { return (*pool.query_value(sql))->as_int(); }
  // Waits for a spawned task's row (at most 5 s).
  bool eventually(const std::string& sql, std::int64_t want) {
    for (int i = 0; i < 500; ++i) {
      // Tests for equality, so a count that has already passed `want` runs into the time limit.
      // Waiting for 0 would succeed at once and so cannot show that no row arrives later.
      if (count(sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  db::DbPool pool;
  test::StubServer stub;
  // Members are built in declaration order, so `stub` has to stand above this line: its URL is
  // read here, and `embeddings` below is built on it too.
  test::ScopedEnv host{"OLLAMA_HOST", stub.url()};
  test::EmbeddingTable embeddings{stub};
};

TEST(SemanticCacheRules, WhenTheCacheIsConsulted) {
  struct Case {
    query::QueryIntent intent;
    bool follow_up, history_empty, applies;
  } cases[] = {
      {query::QueryIntent::Chat, false, false, true},
      {query::QueryIntent::Chat, false, true, true},
      {query::QueryIntent::Chat, true, true, true},  // a follow-up without history still uses it
      {query::QueryIntent::Chat, true, false, false},
      {query::QueryIntent::Search, false, true, false},
      {query::QueryIntent::GroundTruth, false, true, false},
  };
  // The table amounts to Chat intent, except for a follow-up that has history; the other two
  // intents are refused even with neither.
  for (const auto& c : cases)
    EXPECT_EQ(cache_applies(c.intent, c.follow_up, c.history_empty), c.applies)
        << static_cast<int>(c.intent) << c.follow_up << c.history_empty;

  std::vector<context_builder::ContextSegment> segs = {{"VAULT_CONTEXT", "x", 1}, {"WEB_RESULTS", "y", 2}};
  EXPECT_TRUE(answer_is_cacheable(false, segs));
  EXPECT_FALSE(answer_is_cacheable(true, segs));
  // The first argument is still false here, so it is this one added segment that turns the result
  // from cacheable to not cacheable.
  segs.push_back({"SYSTEM_AND_COMMUNICATION_CONTEXT", "z", 1});
  EXPECT_FALSE(answer_is_cacheable(false, segs));
}

TEST(SemanticCacheRules, StoredEmbeddingsReadStrictly) {
  EXPECT_EQ(semantic::parse_cached_embedding("[0.5, -1, 2e0]"), (std::vector<float>{0.5f, -1.0f, 2.0f}));
  // An empty array is a valid, empty embedding and differs from nullopt, which stands for text
  // that cannot be read. Spaces around the array are accepted, but the cases below show that other
  // trailing text is not.
  EXPECT_EQ(semantic::parse_cached_embedding(" [] "), std::vector<float>{});
  for (const char* bad : {"[1,null]", "[1,2] x", "[1,\"2\"]", "{\"a\":1}", "", "[1,"})
    EXPECT_EQ(semantic::parse_cached_embedding(bad), std::nullopt) << bad;
}

TEST_F(SemanticCache, MissKeepsTheEmbeddingAndTheStoreMakesTheNextTurnHit) {
  embeds_as("what is a haiku?", at_cosine(1.0));
  auto miss = run_now(semantic_cache_stage(pool, turn("what is a haiku?")));
  EXPECT_FALSE(miss.answered);
  EXPECT_FALSE(miss.failed);
  // A miss hands its embedding back, and the store below reuses it without asking the service a
  // second time.
  ASSERT_TRUE(miss.embedding);
  EXPECT_EQ(miss.embedding->size(), 384u);
  // The event is written by a spawned task after the stage has returned, hence the polling instead
  // of a direct count.
  EXPECT_TRUE(eventually("SELECT COUNT(*) FROM learning_events WHERE kind = 'cache_miss'", 1));
  // Comparing the whole object also fails on an extra key, not just on a wrong value.
  ASSERT_EQ(json::parse(stub.requests()[0].body), (json{{"input", "what is a haiku?"}, {"model", "nomic-embed-text"}}));

  run_now(semantic::store_cache_entry("what is a haiku?", *miss.embedding, "A short poem.", "llama3.1:8b", pool));
  auto row = pool.query_row("SELECT query_hash, query_embedding, query_text, response, model_used, hit_count "
                            "FROM semantic_cache");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0].as_text(), util::blake3_hex("what is a haiku?"));
  EXPECT_EQ((**row)[1].as_text(), intent_memory::embedding_to_json_text(*miss.embedding));
  EXPECT_EQ((**row)[3].as_text(), "A short poem.");
  EXPECT_EQ((**row)[4].as_text(), "llama3.1:8b");
  // A second store of the same text keeps the first row.
  run_now(semantic::store_cache_entry("what is a haiku?", at_cosine(0.0), "Other.", "x", pool));
  // The second call differed in embedding, answer and model, so an unchanged response shows that
  // the row was neither doubled nor overwritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_cache"), 1);
  EXPECT_EQ((*pool.query_value("SELECT response FROM semantic_cache"))->as_text(), "A short poem.");

  auto hit = run_now(semantic_cache_stage(pool, turn("what is a haiku?")));
  ASSERT_TRUE(hit.answered);
  // Compared as raw text, so key order and the absence of spaces count as well as the values.
  EXPECT_EQ(*hit.answered, R"({"citations":[],"response":"A short poem."})");
  // Unlike a miss, a hit returns no embedding, so the caller has nothing to store.
  EXPECT_FALSE(hit.embedding);
  auto rows = pool.query("SELECT role, content, model_used, session_id FROM chat_messages ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto texts = [](const db::Row& r) {
    std::vector<std::string> out;
    for (const auto& v : r) out.push_back(v.as_text());
    return out;
  };
  EXPECT_EQ(texts((*rows)[0]), (std::vector<std::string>{"user", "what is a haiku?", "llama3.1:8b", "s1"}));
  // The assistant row names SEMANTIC_CACHE as its model, not the llama3.1:8b that the cache entry
  // records.
  EXPECT_EQ(texts((*rows)[1]), (std::vector<std::string>{"assistant", "A short poem.", "SEMANTIC_CACHE", "s1"}));
  EXPECT_TRUE(eventually("SELECT hit_count FROM semantic_cache", 1));
  EXPECT_TRUE(eventually("SELECT COUNT(*) FROM semantic_cache WHERE last_hit_at IS NOT NULL", 1));
  EXPECT_TRUE(eventually("SELECT COUNT(*) FROM learning_events WHERE kind = 'cache_hit'", 1));
  // Still the one event from the first turn: the hit did not log a miss as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_events WHERE kind = 'cache_miss'"), 1);
}

TEST_F(SemanticCache, RewordedQuestionHitsAndCountsOnTheMatchedEntry) {
  entry("tell me a joke", intent_memory::embedding_to_json_text(at_cosine(1.0)), "Why did the chicken...");
  // The texts differ, so their hashes do too; the match can come only from the cosine of 0.97,
  // which is above the 0.95 threshold.
  embeds_as("tell me a funny joke", at_cosine(0.97));
  auto hit = run_now(semantic_cache_stage(pool, turn("tell me a funny joke")));
  ASSERT_TRUE(hit.answered);
  EXPECT_EQ(json::parse(*hit.answered)["response"], "Why did the chicken...");
  EXPECT_TRUE(eventually("SELECT hit_count FROM semantic_cache WHERE query_text = 'tell me a joke'", 1));
  // No entry of the reworded question is made by a hit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_cache"), 1);
}

TEST_F(SemanticCache, NewestMatchAnswersAndOnlyTheNewest200AreRead) {
  // Both reach 0.95: the newer one answers although the older one is closer.
  entry("old close", intent_memory::embedding_to_json_text(at_cosine(1.0)), "old", "2026-01-01 00:00:00");
  entry("new far", intent_memory::embedding_to_json_text(at_cosine(0.951)), "new", "2026-01-02 00:00:00");
  // Same second as "new far" but a later row, yet below the threshold; and rows that cannot be used.
  entry("below", intent_memory::embedding_to_json_text(at_cosine(0.949)), "below", "2026-01-02 00:00:00");
  // These three rows carry the latest date, so the scan meets them before "new far" and has to
  // pass over them instead of stopping. This one has 383 numbers against the question's 384.
  entry("short", intent_memory::embedding_to_json_text(at_cosine(1.0, 383)), "short", "2026-01-03 00:00:00");
  entry("broken", "[1.0, 0.0] trailing", "broken", "2026-01-03 00:00:00");
  // A zero vector has length 0, so its cosine would mean dividing by zero.
  entry("zero", intent_memory::embedding_to_json_text(std::vector<float>(384, 0.0f)), "zero", "2026-01-03 00:00:00");
  embeds_as("q", at_cosine(1.0));
  auto hit = run_now(semantic_cache_stage(pool, turn("q")));
  ASSERT_TRUE(hit.answered);
  EXPECT_EQ(json::parse(*hit.answered)["response"], "new");

  // 200 newer entries that never match push every earlier one out of the scan.
  ASSERT_TRUE(pool.execute("DELETE FROM semantic_cache WHERE query_text <> 'old close'"));
  const std::string other = intent_memory::embedding_to_json_text(at_cosine(0.0));
  // With "old close" this makes 201 rows, and the oldest falls just outside the 200 that are read.
  // The fillers have cosine 0 with the question, so none of them can answer.
  for (int i = 0; i < 200; ++i) entry("filler " + std::to_string(i), other, "f", "2026-02-01 00:00:00");
  auto miss = run_now(semantic_cache_stage(pool, turn("q")));
  EXPECT_FALSE(miss.answered);
  EXPECT_TRUE(miss.embedding);
  // Now 199 fillers and "old close" make exactly 200 rows, so the old entry is the last one read
  // and answers again.
  ASSERT_TRUE(pool.execute("DELETE FROM semantic_cache WHERE query_text = 'filler 0'"));
  auto back = run_now(semantic_cache_stage(pool, turn("q")));
  ASSERT_TRUE(back.answered);
  EXPECT_EQ(json::parse(*back.answered)["response"], "old");
}

TEST_F(SemanticCache, WithoutAnEmbeddingNothingHappens) {
  // The service does not know the text (404), then it is gone.
  auto none = run_now(semantic_cache_stage(pool, turn("unknown")));
  // With no embedding the stage reports neither an answer nor a failure, so the turn can go on
  // without the cache.
  EXPECT_FALSE(none.answered || none.failed || none.embedding);
  stub.stop();
  auto down = run_now(semantic_cache_stage(pool, turn("unknown")));
  EXPECT_FALSE(down.answered || down.failed || down.embedding);
  // Gives a spawned task time to write, because the check is that no event appears, not even a
  // cache_miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_events"), 0);
}

TEST_F(SemanticCache, SlowEmbeddingIsCutAtTheLimit) {
  // The delayed reply is a valid one, so waiting for it would set `embedding` and fail the last
  // check.
  stub.on("POST", "/api/embed",
          {.body = json{{"embeddings", json::array({at_cosine(1.0)})}}.dump(), .delay = std::chrono::seconds(3)});
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_now(semantic_cache_stage(pool, turn("q"), {.embed_limit = std::chrono::milliseconds(200), .embed = {}}));
  // The bound lies between the 200 ms limit and the 3 s reply: it leaves slack for a slow machine,
  // yet a stage that waits for the reply still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(slow.answered || slow.embedding);
}

TEST_F(SemanticCache, FailedRowsEndTheTurnWithTheDatabaseText) {
  entry("q", intent_memory::embedding_to_json_text(at_cosine(1.0)), "cached");
  embeds_as("q", at_cosine(1.0));
  // The trigger aborts each insert into chat_messages while the cache stays readable, so the entry
  // is found and the failure comes at storing the turn's rows.
  ASSERT_TRUE(pool.execute("CREATE TRIGGER no_rows BEFORE INSERT ON chat_messages "
                           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  auto failed = run_now(semantic_cache_stage(pool, turn("q")));
  ASSERT_TRUE(failed.failed);
  // The trigger's message arrives unchanged, with no prefix added.
  EXPECT_EQ(*failed.failed, "disk is full");
  EXPECT_FALSE(failed.answered);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
}

}  // namespace
}  // namespace zembra
