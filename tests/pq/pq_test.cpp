// Product quantisation: the deterministic k-means, encoding, the asymmetric distance, the codebook text,
// the candidate scan and the pq_train / pq_search commands on a real encrypted database with sqlite-vec.
#include "pq/pq.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <random>

#include "db/db_fixture.h"
#include "ivf/pq_commands.h"

namespace zembra::pq {
namespace {

records::PQCodebook constant_codebook(float step = 1.0f) {
  // Centroid c of every sub-space is (c·step, ..., c·step).
  records::PQCodebook cb;
  cb.centroids.assign(kSubspaces, std::vector<Vector>(kCentroids));
  for (auto& book : cb.centroids)
    for (std::size_t c = 0; c < kCentroids; ++c) book[c].assign(kSubDim, static_cast<float>(c) * step);
  return cb;
}

db::Blob to_blob(const Vector& v) {
  db::Blob b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(KMeans, SeedsTiesAndStops) {
  // Every vector nearest to centroid 0 in the first pass: one pass, the seeds come back.
  const std::vector<Vector> same = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
  EXPECT_EQ(kmeans(same, 2, 20), (std::vector<Vector>{{1, 1}, {1, 1}}));
  // k >= n: every vector seeds its own centroid, n centroids.
  const std::vector<Vector> three = {{0}, {5}, {9}};
  EXPECT_EQ(kmeans(three, 8, 20), three);
  EXPECT_TRUE(kmeans({}, 4, 20).empty());
  // Seeds at i·step (step = 6 / 2 = 3): vectors 0 and 3; two clusters settle to their means.
  const std::vector<Vector> two = {{0}, {1}, {2}, {10}, {11}, {12}};
  EXPECT_EQ(kmeans(two, 2, 20), (std::vector<Vector>{{1}, {11}}));
  // A vector exactly between two centroids goes to the lower index.
  const std::vector<Vector> tie = {{0}, {2}, {1}};  // seeds 0 and 2 (k = n = 3? no: k = 2, step 1)
  const auto c = kmeans(tie, 2, 1);                 // one pass: {1} ties between 0 and 2 -> centroid 0
  EXPECT_EQ(c, (std::vector<Vector>{{0.5f}, {2}}));
}

TEST(Encode, NearestCentroidPerSubspaceWithTiesToTheLowerIndex) {
  const auto cb = constant_codebook();
  Vector v(kDim);
  for (std::size_t m = 0; m < kSubspaces; ++m)
    for (std::size_t i = 0; i < kSubDim; ++i) v[m * kSubDim + i] = static_cast<float>(m * 10) + (m == 3 ? 0.5f : 0.2f);
  const PqCode code = encode(cb, v);
  for (std::size_t m = 0; m < kSubspaces; ++m) EXPECT_EQ(code[m], m * 10) << m;  // 30.5: tie 30/31 -> 30
  // The distance of a code is the sum of the sub-space distances against the named centroids.
  const db::Blob blob(code.begin(), code.end());
  auto scored = score_code_row(7, blob, v, cb);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->chunk_id, 7);
  EXPECT_NEAR(scored->distance, 15 * 24 * 0.04 + 24 * 0.25, 1e-3);
  EXPECT_FALSE(score_code_row(7, db::Blob(15, 0), v, cb));
  EXPECT_FALSE(score_code_row(7, db::Blob(17, 0), v, cb));
}

// The plain k-means of one thread and one centroid at a time, as the reference for the fast one.
std::vector<Vector> reference_kmeans(const std::vector<Vector>& vs, std::size_t k, int iterations) {
  const std::size_t n = vs.size(), kk = std::min(n, k), step = k < n ? n / kk : 1;
  std::vector<Vector> cs;
  for (std::size_t i = 0; i < kk; ++i) cs.push_back(vs[std::min(i * step, n - 1)]);
  std::vector<std::size_t> at(n, 0);
  auto nearest = [&](const Vector& v) {
    std::size_t best = 0;
    float best_d = 0;
    for (std::size_t c = 0; c < cs.size(); ++c) {
      float d = 0;
      for (std::size_t i = 0; i < std::min(cs[c].size(), v.size()); ++i) d += (cs[c][i] - v[i]) * (cs[c][i] - v[i]);
      if (c == 0 || d < best_d) best = c, best_d = d;
    }
    return best;
  };
  for (int it = 0; it < iterations; ++it) {
    bool changed = false;
    for (std::size_t v = 0; v < n; ++v)
      if (auto c = nearest(vs[v]); c != at[v]) at[v] = c, changed = true;
    if (!changed) break;
    std::vector<Vector> sums(kk, Vector(vs[0].size(), 0.0f));
    std::vector<std::size_t> counts(kk, 0);
    for (std::size_t v = 0; v < n; ++v) {
      for (std::size_t i = 0; i < vs[v].size(); ++i) sums[at[v]][i] += vs[v][i];
      ++counts[at[v]];
    }
    for (std::size_t c = 0; c < kk; ++c)
      if (counts[c] > 0) {
        for (float& x : sums[c]) x /= static_cast<float>(counts[c]);
        cs[c] = sums[c];
      }
  }
  return cs;
}

TEST(KMeans, BlocksOfEightAndThreadsGiveTheOneThreadResultBitForBit) {
  std::mt19937 rng(21);
  std::normal_distribution<float> g;
  // 2000 x 70 x 384 is large enough for the threaded pass; 70 centroids leave a partial block of 8.
  std::vector<Vector> vs(2000, Vector(384));
  for (auto& v : vs)
    for (float& x : v) x = g(rng);
  EXPECT_EQ(kmeans(vs, 70, 5), reference_kmeans(vs, 70, 5));
  // Ties (a duplicated centroid) keep the lower index; a vector shorter than the centroids compares
  // over its own length; centroids of mixed lengths take the plain scan.
  std::vector<Vector> cs = {vs[1], vs[0], vs[0], vs[2]};
  NearestCentroid nearest(cs);
  EXPECT_EQ(nearest(vs[0]), 1u);
  EXPECT_EQ(nearest(Vector(vs[2].begin(), vs[2].begin() + 10)), 3u);
  std::vector<Vector> mixed = {Vector(3, 1.0f), Vector(5, 0.0f)};
  EXPECT_EQ(NearestCentroid(mixed)(Vector(5, 0.1f)), 1u);
  // Every distance, not only the nearest: the plain sum bit for bit (70 centroids: a partial block).
  const std::vector<Vector> seventy(vs.begin(), vs.begin() + 70);
  const NearestCentroid all(seventy);
  std::vector<float> got(70);
  for (std::size_t i = 100; i < 110; ++i) {
    all.distances(vs[i], got.data());
    for (std::size_t c = 0; c < 70; ++c) {
      float d = 0;
      for (std::size_t j = 0; j < 384; ++j) d += (seventy[c][j] - vs[i][j]) * (seventy[c][j] - vs[i][j]);
      EXPECT_EQ(std::memcmp(&got[c], &d, sizeof d), 0) << i << " " << c;
    }
  }
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& v = vs[i];
    std::size_t best = 0;
    float best_d = 0;
    for (std::size_t c = 0; c < cs.size(); ++c) {
      float d = 0;
      for (std::size_t j = 0; j < 384; ++j) d += (cs[c][j] - v[j]) * (cs[c][j] - v[j]);
      if (c == 0 || d < best_d) best = c, best_d = d;
    }
    EXPECT_EQ(nearest(v), best) << i;
  }
}

TEST(KMeans, AStopEndsTheRunBeforeAPassOrInsideOne) {
  std::mt19937 rng(4);
  std::normal_distribution<float> g;
  std::vector<Vector> vs(3000, Vector(384));  // one thread: asked before each pass and every 1024 vectors
  for (auto& v : vs)
    for (float& x : v) x = g(rng);
  int asked = 0;
  auto stop_at = [&](int n) {
    asked = 0;
    return [&asked, n] { return ++asked >= n; };
  };
  EXPECT_EQ(kmeans(vs, 2, 20, stop_at(1)), (std::vector<Vector>{vs[0], vs[1500]}));  // the seeds, untouched
  EXPECT_EQ(asked, 1);
  (void)kmeans(vs, 2, 20, stop_at(2));  // inside the first pass, after 1024 vectors
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(kmeans(vs, 2, 20, [] { return false; }), kmeans(vs, 2, 20));
  // Training the codebooks stops between sub-spaces too.
  (void)train_codebooks(vs, 0, kSubspaces, 20, stop_at(1));
  EXPECT_EQ(asked, 1);
}

TEST(BlobToVector, LittleEndianAndTrailingBytesIgnored) {
  db::Blob b = to_blob({1.5f, -2.0f});
  b.push_back(0xFF);
  EXPECT_EQ(blob_to_vector(b), (Vector{1.5f, -2.0f}));
}

TEST(CodebookText, RoundTripAndWhatCountsAsNone) {
  const auto cb = constant_codebook(0.5f);
  const std::string text = codebook_text(cb);
  EXPECT_TRUE(text.starts_with("{\"centroids\":[[["));
  EXPECT_TRUE(text.ends_with("]]]}"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  ASSERT_TRUE(parse_codebook(text));
  EXPECT_EQ(*parse_codebook(text), cb);

  const std::string body = text.substr(1, text.size() - 2);  // "centroids":[...]
  EXPECT_TRUE(parse_codebook("{\"extra\":1," + body + "}"));                    // other keys ignored
  EXPECT_TRUE(parse_codebook(" {" + body + "} \n"));                           // white space around
  EXPECT_FALSE(parse_codebook("{" + body + "," + body + "}"));                 // repeated key
  EXPECT_FALSE(parse_codebook(text + "x"));                                    // trailing text
  std::string with_null = text;
  with_null.replace(with_null.find("0.5"), 3, "null");
  EXPECT_FALSE(parse_codebook(with_null));                                     // null for a float
  EXPECT_FALSE(parse_codebook("{\"centroids\":[[[1,2]]]}"));                    // another shape
  EXPECT_FALSE(parse_codebook("{}"));
}

class PqDb : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }

  // A document with `n` chunks whose embeddings are deterministic pseudo-random unit-ish vectors.
  std::vector<Vector> add_chunks(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/v', 'v', ?1)",
                              {std::to_string(seed)}));
    std::vector<Vector> out;
    for (std::size_t i = 0; i < n; ++i) {
      Vector v(kDim);
      for (float& x : v) x = g(rng);
      EXPECT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES ((SELECT MAX(id) FROM documents), (SELECT COUNT(*) FROM document_chunks WHERE doc_id = (SELECT MAX(id) FROM documents)), ?1)",
                                {"chunk text " + std::to_string(i)}));
      auto id = pool_.query_value("SELECT MAX(id) FROM document_chunks")->value().as_int();
      auto r = pool_.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", {id, to_blob(v)});
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      out.push_back(std::move(v));
    }
    return out;
  }
  db::DbPool pool_;
};

TEST_F(PqDb, TheCandidateScanBindsItsCellsAndSkipsBadCodes) {
  const auto cb = constant_codebook();
  ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('pq16_codebook', ?1)", {codebook_text(cb)}));
  ASSERT_TRUE(load_codebook(pool_));
  auto put = [&](std::int64_t id, std::size_t len, std::uint8_t byte, std::optional<std::int64_t> cell) {
    ASSERT_TRUE(pool_.execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, ?2, ?3)",
                              {id, db::Blob(len, byte), cell}));
  };
  put(1, 16, 0, 1);
  put(2, 16, 2, 2);
  put(3, 16, 1, 3);
  put(4, 15, 0, 1);  // never a candidate
  put(5, 17, 0, 1);
  const Vector query(kDim, 0.0f);
  auto ids = [](const std::vector<PqCandidate>& c) {
    std::vector<std::int64_t> out;
    for (auto& x : c) out.push_back(x.chunk_id);
    return out;
  };
  EXPECT_EQ(ids(*load_codes(pool_, {}, query, cb, 10)), (std::vector<std::int64_t>{1, 3, 2}));  // nearest first
  EXPECT_EQ(ids(*load_codes(pool_, {}, query, cb, 2)), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids(*load_codes(pool_, {2}, query, cb, 10)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(*load_codes(pool_, {3, 2, 1}, query, cb, 10)), (std::vector<std::int64_t>{1, 3, 2}));
  EXPECT_TRUE(load_codes(pool_, {9}, query, cb, 10)->empty());

  ASSERT_TRUE(pool_.execute("UPDATE config SET value = 'not json' WHERE key = 'pq16_codebook'"));
  EXPECT_FALSE(load_codebook(pool_));
}

TEST_F(PqDb, TrainNeeds256Embeddings) {
  add_chunks(255);
  EXPECT_EQ(train(pool_).error().message, "PQ_TRAIN: need \u2265 256 embeddings to train 256 centroids, have 255");
  EXPECT_FALSE(load_codebook(pool_));
}

TEST_F(PqDb, TrainCodesEveryEmbeddingDeterministicallyAndSearchFindsTheChunk) {
  const auto vectors = add_chunks(300);
  // A row that already has a cell keeps it.
  ASSERT_TRUE(pool_.execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (1, zeroblob(16), 42)"));

  auto first = train(pool_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "PQ_TRAINED: 300 embeddings trained, 300 codes indexed.");
  const std::string text = pool_.query_value("SELECT value FROM config WHERE key = 'pq16_codebook'")->value().as_text();
  auto cb = load_codebook(pool_);
  ASSERT_TRUE(cb);
  EXPECT_EQ(pool_.query_value("SELECT cell_id FROM pq_codes WHERE chunk_id = 1")->value().as_int(), 42);
  EXPECT_TRUE(pool_.query_value("SELECT cell_id FROM pq_codes WHERE chunk_id = 2")->value().is_null());
  auto rows = pool_.query("SELECT chunk_id, codes FROM pq_codes ORDER BY chunk_id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 300u);
  for (const auto& r : *rows) {
    const PqCode code = encode(*cb, vectors[static_cast<std::size_t>(r[0].as_int() - 1)]);
    EXPECT_EQ(r[1].as_blob(), db::Blob(code.begin(), code.end()));
  }
  // Deterministic for a given row order.
  ASSERT_TRUE(train(pool_));
  EXPECT_EQ(pool_.query_value("SELECT value FROM config WHERE key = 'pq16_codebook'")->value().as_text(), text);

  // The chunk's own vector finds it first.
  auto found = search(pool_, vectors[41], 3);
  ASSERT_TRUE(found) << found.error().message;
  const auto reply = nlohmann::json::parse(*found);
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0]["chunk_id"], 42);
  EXPECT_EQ(reply[0]["content"], "chunk text 41");
  EXPECT_TRUE(found->starts_with(R"([{"chunk_id":42,"content":"chunk text 41","distance":)"));
  EXPECT_EQ(search(pool_, vectors[0], 0).value_or("?"), "[]");
  EXPECT_EQ(nlohmann::json::parse(*search(pool_, vectors[0], 1000)).size(), 300u);
  // A code whose chunk is gone comes back with null content.
  ASSERT_TRUE(pool_.execute("DELETE FROM document_chunks WHERE id = 42"));
  EXPECT_TRUE(nlohmann::json::parse(*search(pool_, vectors[41], 1))[0]["content"].is_null());
}

TEST_F(PqDb, SearchRefusals) {
  EXPECT_EQ(search(pool_, Vector(383), 5).error().message, "PQ_SEARCH: expected 384-dim query, got 383");
  EXPECT_EQ(search(pool_, Vector(385), 5).error().message, "PQ_SEARCH: expected 384-dim query, got 385");
  EXPECT_EQ(search(pool_, Vector(384), 5).error().message, "PQ_SEARCH: codebook not found \u2014 run pq_train first");
}

}  // namespace
}  // namespace zembra::pq
