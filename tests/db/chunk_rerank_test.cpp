// The exact re-rank of candidate chunks on a real encrypted database with sqlite-vec.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sqlite3.h>

#include "db/db_fixture.h"
#include "records/row.h"
#include "retrieval/chunk_rerank.h"

namespace zembra {
namespace {

constexpr std::size_t kDim = 384;

// A 384-float vector whose first component is `x` and the rest 0.
std::vector<float> vec(float x, float y = 0) {
  // Against vec(0) the squared distance is simply x * x, so vec(1), vec(2) and vec(5) lie 1, 4 and
  // 25 away and the expected orders can be worked out by hand.
  std::vector<float> v(kDim, 0.0f);
  v[0] = x;
  v[1] = y;
  return v;
}

class ChunkRerank : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.execute("INSERT INTO documents (id, source_path, filename) VALUES (1, 'a', 'a.txt')"));
    // Chunks put in document 2 have text and a vector like the others, so only the deleted flag
    // can keep them out of a result.
    ASSERT_TRUE(pool_.execute("INSERT INTO documents (id, source_path, filename, is_deleted) VALUES (2, 'b', 'b.txt', TRUE)"));
  }
  void TearDown() override { pool_.close(); }

  // The id also serves as chunk_index, which keeps the index distinct within a document. With
  // nullopt the chunk gets its text row but no row in vec_embeddings.
  void chunk(std::int64_t id, std::int64_t doc, const std::string& text, const std::optional<std::vector<float>>& v) {
    ASSERT_TRUE(pool_.execute("INSERT INTO document_chunks (id, doc_id, chunk_index, content) VALUES (?1, ?2, ?1, ?3)", {id, doc, text}));
    if (v) {
      auto r = pool_.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                             {id, db::Blob(records::floats_to_blob(*v))});
      // A fatal assertion leaves only this helper: the test that called it is marked failed but
      // runs on.
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  // Order and duplicates are kept as given, since some tests depend on both.
  static std::vector<std::pair<std::int64_t, float>> cands(std::initializer_list<std::int64_t> ids) {
    std::vector<std::pair<std::int64_t, float>> out;
    for (auto id : ids) out.emplace_back(id, 99.0f);  // the approximate distances play no part
    return out;
  }
  std::vector<std::int64_t> ids_of(const std::vector<std::pair<std::int64_t, std::string>>& r) {
    std::vector<std::int64_t> out;
    for (const auto& p : r) out.push_back(p.first);
    return out;
  }

  db::DbPool pool_;
};

TEST_F(ChunkRerank, NearestFirstWithTextAndOnlyLiveChunksWithVectors) {
  chunk(10, 1, "far", vec(5));
  chunk(11, 1, "near", vec(1));
  chunk(12, 1, "middle", vec(2));
  chunk(13, 2, "deleted but nearest", vec(0));
  chunk(14, 1, "no vector", std::nullopt);
  const auto q = vec(0);
  // Chunk 13 would win with distance 0 but its document is deleted, 14 has no vector, 999 has no
  // row, and 11 is listed twice yet may come back once. That leaves 11, 12 and 10 at 1, 4 and 25.
  auto r = db::hybrid_search_subquery(pool_, q, cands({10, 11, 12, 13, 14, 999, 11}), 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(ids_of(r), (std::vector<std::int64_t>{11, 12, 10}));
  EXPECT_EQ(r[0].second, "near");
  // The limit applies after sorting: 10 is the first candidate but the farthest, so it is the one
  // cut.
  EXPECT_EQ(ids_of(db::hybrid_search_subquery(pool_, q, cands({10, 11, 12}), 2)), (std::vector<std::int64_t>{11, 12}));
  EXPECT_TRUE(db::hybrid_search_subquery(pool_, q, cands({10}), 0).empty());
  EXPECT_TRUE(db::hybrid_search_subquery(pool_, q, cands({13, 14}), 5).empty());
}

TEST_F(ChunkRerank, EqualDistancesKeepTheDatabaseOrder) {
  // Identical vectors give exactly equal distances, so nothing but the tie rule can order these
  // four.
  for (std::int64_t id : {21, 22, 23, 24}) chunk(id, 1, "c" + std::to_string(id), vec(1));
  chunk(25, 1, "closer", vec(0.5f));
  // The database's own order for these candidates, from the same statement.
  auto db_order = pool_.query(db::chunk_rerank_sql(5), {24, 22, 21, 23, 25});
  ASSERT_TRUE(db_order) << db_order.error().message;
  // Chunk 25 lies 0.25 away against 1 for the rest, so it leads whatever row the statement gives
  // it. The tied ones follow in the order the statement returned them, which is read here and not
  // assumed.
  std::vector<std::int64_t> expected = {25};
  for (const auto& row : *db_order)
    if (row[0].as_int() != 25) expected.push_back(row[0].as_int());
  EXPECT_EQ(ids_of(db::hybrid_search_subquery(pool_, vec(0), cands({24, 22, 21, 23, 25}), 10)), expected);
}

TEST_F(ChunkRerank, NanDistancesSortLast) {
  // NaN compares false with every number, so a plain less-than sort has no defined place for it.
  // This chunk has the lowest id and comes first among the candidates, so it must really be moved
  // behind even the distance of 10000.
  chunk(31, 1, "nan", vec(std::numeric_limits<float>::quiet_NaN()));
  chunk(32, 1, "far", vec(100));
  chunk(33, 1, "near", vec(1));
  EXPECT_EQ(ids_of(db::hybrid_search_subquery(pool_, vec(0), cands({31, 32, 33}), 10)),
            (std::vector<std::int64_t>{33, 32, 31}));
}

TEST_F(ChunkRerank, MoreCandidatesThanOneStatementTakesAreFetchedInBatches) {
  // Real chunks sit at the end of a list longer than SQLite's variable limit (32766 here).
  chunk(40001, 1, "late near", vec(1));
  chunk(40002, 1, "late far", vec(3));
  chunk(5, 1, "early", vec(2));
  std::vector<std::pair<std::int64_t, float>> many;
  many.emplace_back(5, 0.0f);
  // These 39,900 ids have no chunk. With the three real ones the list holds 39,903 candidates,
  // more than one statement can bind.
  for (std::int64_t id = 100; id < 40000; ++id) many.emplace_back(id, 0.0f);
  many.emplace_back(40002, 0.0f);
  many.emplace_back(40001, 0.0f);
  // The distances are 1, 4 and 9: chunk 5 from the head of the list must land between the two from
  // its tail, so the order has to hold across batches.
  EXPECT_EQ(ids_of(db::hybrid_search_subquery(pool_, vec(0), many, 10)), (std::vector<std::int64_t>{40001, 5, 40002}));
}

TEST_F(ChunkRerank, EmptyCandidatesAndDatabaseFailuresGiveNothing) {
  chunk(50, 1, "x", vec(1));
  EXPECT_TRUE(db::hybrid_search_subquery(pool_, vec(0), {}, 10).empty());
  // Chunk 50 would match otherwise. With its table renamed the statement fails, and the caller
  // sees an empty list, the same as for no match.
  ASSERT_TRUE(pool_.execute("ALTER TABLE document_chunks RENAME TO gone"));
  EXPECT_TRUE(db::hybrid_search_subquery(pool_, vec(0), cands({50}), 10).empty());
}

TEST(ChunkDistanceRow, ShorterStoredVectorsCountOverTheirOwnLength) {
  // A plain in-memory database is enough, because the distance is computed from the row's blob
  // without sqlite-vec.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::vector<float> stored = {1.0f, 2.0f};
  const auto blob = records::floats_to_blob(stored);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 7 AS id, 'text' AS content, ?1 AS embedding, ?2 AS bad", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  // The row is read from the statement's current position, so it must be stepped first and not
  // finalized until the last read.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::vector<float> q = {0.0f, 0.0f, 5.0f};
  auto r = db::read_chunk_distance_row(records::Row(st), q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->content, "text");
  EXPECT_FLOAT_EQ(r->distance, 5.0f);  // 1 + 4; the query's third component has no partner
  EXPECT_EQ(db::read_chunk_distance_row(records::Row(st), std::vector<float>{1.0f, 2.0f})->distance, 0.0f);
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 'seven' AS id, 'text' AS content, x'' AS embedding", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // A text id together with an empty embedding gives an error, not a result with a made-up id.
  EXPECT_FALSE(db::read_chunk_distance_row(records::Row(st), q));
  // Finalized before the close, since sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace zembra
