// IVF retraining on a real encrypted database with sqlite-vec, with the thresholds lowered through the
// options seam (300 chunks in place of 100000).
#include "ivf/ivf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "db/db_fixture.h"
#include "pq/pq.h"
#include "records/record.h"

namespace zembra::ivf {
namespace {

TEST(Ivf, CellCountAndMarkerRules) {
  EXPECT_EQ(nlist_for(100'000), 316u);
  EXPECT_EQ(nlist_for(2'000'000), 1414u);
  EXPECT_EQ(nlist_for(300), 64u);
  EXPECT_EQ(nlist_for(100'000'000), 4096u);
  const std::pair<const char*, std::int64_t> markers[] = {
      {"150000", 150000}, {"+5", 5}, {"-3", -3}, {"abc", 0}, {"", 0}, {"-", 0}, {"12a", 0}, {" 1", 0},
      {"99999999999999999999", 0}};
  for (auto [text, value] : markers) EXPECT_EQ(parse_marker(text), value) << text;
  // Ties go to the lower cell; one centroid means cell 0.
  EXPECT_EQ(cell_of({{0.0f}, {2.0f}}, std::vector<float>{1.0f}), 0);
  EXPECT_EQ(cell_of({{0.0f}, {2.0f}}, std::vector<float>{1.5f}), 1);
  EXPECT_EQ(cell_of({{5.0f}}, std::vector<float>{-9.0f}), 0);
}

class IvfDb : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }

  // `n` chunks of one live document; the first `with_vectors` of them get an embedding.
  void add_chunks(std::size_t n, std::size_t with_vectors) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    auto conn = pool_.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("BEGIN"));
    ASSERT_TRUE((*conn)->execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/v', 'v', ?1)",
                                 {std::to_string(++docs_)}));
    const std::int64_t doc = (*conn)->last_insert_rowid();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), 'c')", {doc}));
      const std::int64_t chunk = (*conn)->last_insert_rowid();
      if (i >= with_vectors) continue;
      std::vector<float> v(pq::kDim);
      for (float& x : v) x = g(rng);
      db::Blob b(v.size() * 4);
      std::memcpy(b.data(), v.data(), b.size());
      ASSERT_TRUE((*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                   {chunk, b}));
      vectors_[chunk] = std::move(v);
    }
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  }
  std::string config(const char* key) {
    auto v = pool_.query_value("SELECT value FROM config WHERE key = ?1", {std::string(key)});
    return v && *v ? (*v)->as_text() : "<none>";
  }

  db::DbPool pool_;
  int docs_ = 0;
  std::map<std::int64_t, std::vector<float>> vectors_;
  const RetrainOptions small_{.min_chunks = 300, .load_cap = 2'000'000, .pause = {}};
};

TEST_F(IvfDb, GateSkipAndDoubling) {
  add_chunks(299, 299);
  EXPECT_EQ(retrain_index(pool_, small_).value(), std::nullopt);  // too few live chunks: silent
  add_chunks(1, 0);                                              // 300 live, 299 with vectors
  EXPECT_EQ(retrain_index(pool_, small_).value(), "IVF_SKIP: 299 chunks < 300 threshold");
  EXPECT_EQ(config("ivf_centroids"), "<none>");

  ASSERT_TRUE(save_config_value(pool_, "ivf_trained_at_count", "200"));
  add_chunks(99, 99);  // 399 live: below twice 200
  EXPECT_EQ(retrain_index(pool_, small_).value(), std::nullopt);
  add_chunks(1, 1);    // 400 live
  EXPECT_EQ(retrain_index(pool_, small_).value(), "IVF_TRAINED: 399 chunks, 64 cells");
  EXPECT_EQ(config("ivf_trained_at_count"), "399");
  // A negative or unreadable marker never stops a run.
  ASSERT_TRUE(save_config_value(pool_, "ivf_trained_at_count", "-5"));
  EXPECT_TRUE(retrain_index(pool_, small_).value().has_value());
  ASSERT_TRUE(save_config_value(pool_, "ivf_trained_at_count", "x"));
  EXPECT_TRUE(retrain_index(pool_, small_).value().has_value());
}

TEST_F(IvfDb, TrainingCodesAndCellsEveryLoadedChunkAndReusesAStoredCodebook) {
  add_chunks(400, 400);
  // A code row of a chunk that is not loaded keeps its code and cell.
  ASSERT_TRUE(pool_.execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (9999, zeroblob(16), 7)"));
  EXPECT_EQ(retrain_index(pool_, small_).value(), "IVF_TRAINED: 400 chunks, 64 cells");
  auto centroids = load_centroids(pool_);
  ASSERT_TRUE(centroids);
  EXPECT_EQ(centroids->size(), 64u);
  EXPECT_TRUE(config("ivf_centroids").starts_with("[["));
  auto codebook = pq::load_codebook(pool_);
  ASSERT_TRUE(codebook);
  auto rows = pool_.query("SELECT chunk_id, codes, cell_id FROM pq_codes WHERE chunk_id < 9999");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 400u);
  for (const auto& r : *rows) {
    const auto& v = vectors_.at(r[0].as_int());
    const pq::PqCode code = pq::encode(*codebook, v);
    EXPECT_EQ(r[1].as_blob(), db::Blob(code.begin(), code.end()));
    EXPECT_EQ(r[2].as_int(), cell_of(*centroids, v));
  }
  EXPECT_EQ(pool_.query_value("SELECT cell_id FROM pq_codes WHERE chunk_id = 9999")->value().as_int(), 7);

  // With a codebook stored, a later run uses it unchanged.
  const std::string stored = config("pq16_codebook");
  ASSERT_TRUE(pool_.execute("UPDATE config SET updated_at = '2000-01-01' WHERE key = 'pq16_codebook'"));
  ASSERT_TRUE(save_config_value(pool_, "ivf_trained_at_count", "0"));
  EXPECT_EQ(retrain_index(pool_, small_).value(), "IVF_TRAINED: 400 chunks, 64 cells");
  EXPECT_EQ(config("pq16_codebook"), stored);
  EXPECT_EQ(pool_.query_value("SELECT updated_at FROM config WHERE key = 'pq16_codebook'")->value().as_text(), "2000-01-01");
}

TEST_F(IvfDb, AStoppedRunWritesNothing) {
  add_chunks(300, 300);
  // The program's end arriving at each long step in turn: the k-means of the cells, the codebook, the
  // coding of every vector, and when everything is computed.
  for (int at : {1, 3, 25, 0}) {
    SCOPED_TRACE(at);
    int asked = 0;
    bool computed = false;
    RetrainOptions options = small_;
    options.stop = [&] { return at ? ++asked >= at : computed; };
    options.pause = [&](std::string_view stage) { computed = computed || stage == "computed"; };
    EXPECT_EQ(retrain_index(pool_, options).value(), std::nullopt);
    if (at == 0) EXPECT_TRUE(computed);
    for (const char* key : {"ivf_centroids", "pq16_codebook", "ivf_trained_at_count"}) EXPECT_EQ(config(key), "<none>") << key;
    EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM pq_codes")->value().as_int(), 0);
  }
  RetrainOptions never = small_;
  never.stop = [] { return false; };
  EXPECT_EQ(retrain_index(pool_, never).value(), "IVF_TRAINED: 300 chunks, 64 cells");
}

}  // namespace
}  // namespace zembra::ivf
