// Hybrid chunk retrieval on a real SQLCipher database with sqlite-vec and the FTS5 index: the exact vector
// road, the keyword branch and their fusion.
#include "retrieval/hybrid_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "db/db_fixture.h"
#include "embed/tests_async.h"

namespace zembra {
namespace {

using test::DbTest;

// A unit vector pointing mostly along axis `axis`, tilted towards axis+1 by `tilt`.
std::vector<float> unit(int axis, float tilt = 0) {
  std::vector<float> v(384, 0.0f);
  v[axis] = std::cos(tilt);
  v[(axis + 1) % 384] = std::sin(tilt);
  return v;
}

class HybridSearch : public DbTest {
 protected:
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  // A document with one chunk and (optionally) its vector; gives the chunk id.
  std::int64_t chunk(const std::string& content, const std::optional<std::vector<float>>& vec, bool deleted = false) {
    EXPECT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)",
                             {"/d/" + std::to_string(++n_), deleted}));
    const auto doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)", {doc, content}));
    const auto id = (*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int();
    if (vec)
      EXPECT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                               {id, db::vector_json(*vec)}));
    return id;
  }
  static std::vector<std::int64_t> ids(const std::vector<db::ChunkHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.chunk_id);
    return out;
  }

  db::DbPool pool;
  int n_ = 0;
};

TEST(KeywordQuery, RunsOfLettersAndDigitsEachQuoted) {
  struct Case {
    const char* text;
    std::optional<std::string> query;
  } cases[] = {
      {"march invoices", R"("march" "invoices")"},
      {"  invoices!!! march-2024?  ", R"("invoices" "march" "2024")"},
      {"Größe café, 42°", R"("Größe" "café" "42")"},
      {"日本語の文書", R"("日本語の文書")"},
      {"don't", R"("don" "t")"},
      {"AND", R"("AND")"},
      {"?!...;:--", std::nullopt},
      {"", std::nullopt},
      {"\"quoted\" OR *star*", R"("quoted" "OR" "star")"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::keyword_query(c.text), c.query) << c.text;
}

TEST_F(HybridSearch, ExactRoadKeepsNearLiveChunksWithinTheBound) {
  const auto a = chunk("alpha", unit(0));
  const auto b = chunk("beta", unit(0, 0.3f));        // distance 2 sin(0.15) ~ 0.30
  const auto far = chunk("far", unit(0, 1.2f));       // distance ~ 1.13: beyond the bound
  const auto gone = chunk("gone", unit(0, 0.1f), true);  // soft-deleted
  chunk("other axis", unit(7));
  (void)far;
  (void)gone;
  EXPECT_EQ(ids(db::exact_vector_search(pool, unit(0), 10)), (std::vector<std::int64_t>{a, b}));
  // The k nearest are chosen before the live-document condition: the deleted chunk takes a place.
  EXPECT_EQ(ids(db::exact_vector_search(pool, unit(0), 2)), (std::vector<std::int64_t>{a}));
  // A failing statement (no vector table) gives an empty list.
  ASSERT_TRUE(pool.execute("DROP TABLE vec_embeddings"));
  EXPECT_TRUE(db::exact_vector_search(pool, unit(0), 10).empty());
}

TEST_F(HybridSearch, KeywordBranchRanksByBm25AndNeverFails) {
  const auto both = chunk("quarterly budget invoices invoices", std::nullopt);
  const auto one = chunk("invoices budget and many other unrelated words about the weather today", std::nullopt);
  chunk("budget only", std::nullopt);
  chunk("invoices budget in a deleted document", std::nullopt, true);
  EXPECT_EQ(ids(db::keyword_search(pool, "Invoices, budget!", 10)), (std::vector<std::int64_t>{both, one}));
  EXPECT_EQ(db::keyword_search(pool, "Invoices, budget!", 1).size(), 1u);
  EXPECT_TRUE(db::keyword_search(pool, "?!", 10).empty());
}

// What FTS5 would read as syntax is taken as words: every word is required, none is an operator, and no
// text makes the statement fail.
TEST_F(HybridSearch, KeywordBranchTakesWordsAsWords) {
  const auto why_not = chunk("why not ask the budget committee", std::nullopt);
  const auto and_more = chunk("revenue and costs for the quarter", std::nullopt);
  const auto or_nothing = chunk("revenue or nothing at all", std::nullopt);
  const auto revenue = chunk("revenue alone in this note", std::nullopt);
  const auto near_here = chunk("budget near the office", std::nullopt);
  const auto coded = chunk("title budget march 2024 report", std::nullopt);
  const auto cafe = chunk("Größe of the café bill", std::nullopt);
  using Ids = std::vector<std::int64_t>;
  struct Case {
    const char* text;
    Ids hits;  // in any order
  } cases[] = {
      {"why NOT", {why_not}},
      {"revenue AND", {and_more}},
      {"revenue OR nothing", {or_nothing}},
      {"NOT revenue", {}},
      {"budget NEAR", {near_here}},
      {"NEAR(budget office)", {near_here}},
      {"the \"budget committee", {why_not}},
      {"\"unbalanced", {}},
      {"revenue -costs", {and_more}},
      {"march-2024", {coded}},
      {"reven*", {}},
      {"budget*", {why_not, near_here, coded}},
      {"title:budget", {coded}},
      {"revenue:alone", {revenue}},
      {"Größe café", {cafe}},
      {"^budget + office", {near_here}},
  };
  for (const auto& c : cases) {
    auto got = ids(db::keyword_search(pool, c.text, 10));
    std::ranges::sort(got);
    Ids want = c.hits;
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << c.text;
  }
}

TEST(Fusion, ReciprocalRanksWithAStableOrderForEqualScores) {
  using H = db::ChunkHit;
  // Position 0 of both lists (2/61) outranks position 0 of one (1/61).
  EXPECT_EQ(db::fuse({{1, "a"}, {2, "b"}}, {{2, "b2"}, {3, "c"}}, 10),
            (std::vector<H>{{2, "b"}, {1, "a"}, {3, "c"}}));
  // Equal scores: vector list first, then keyword list, each in its order.
  EXPECT_EQ(db::fuse({{1, "a"}, {2, "b"}}, {{3, "c"}, {4, "d"}}, 10),
            (std::vector<H>{{1, "a"}, {3, "c"}, {2, "b"}, {4, "d"}}));
  EXPECT_EQ(db::fuse({}, {{3, "c"}, {4, "d"}}, 1), (std::vector<H>{{3, "c"}}));
  EXPECT_TRUE(db::fuse({}, {}, 10).empty());
  EXPECT_TRUE(db::fuse({{1, "a"}}, {}, 0).empty());
}

TEST_F(HybridSearch, BothBranchesAtOnceTopKTenFromTwentyCandidatesEach) {
  std::vector<std::int64_t> made;
  for (int i = 0; i < 30; ++i) made.push_back(chunk("ledger entry " + std::to_string(i), unit(3, 0.01f * i)));
  const auto keyword_only = chunk("ledger ledger ledger", unit(200));
  EXPECT_EQ(db::keyword_search(pool, "ledger", 20).size(), 20u);
  auto hits = run_now(db::hybrid_search(pool, "ledger", unit(3), 10));
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[0].chunk_id, made[0]);
  EXPECT_EQ(hits[0].content, "ledger entry 0");
  (void)keyword_only;

  // The keyword list alone decides when the vector table is gone, and nothing fails.
  ASSERT_TRUE(pool.execute("DROP TABLE vec_embeddings"));
  auto words = run_now(db::hybrid_search(pool, "ledger", unit(3), 10));
  EXPECT_EQ(words.size(), 10u);
  EXPECT_EQ(words[0].chunk_id, keyword_only);
  EXPECT_TRUE(run_now(db::hybrid_search(pool, "...", unit(3), 10)).empty());
}

}  // namespace
}  // namespace zembra
