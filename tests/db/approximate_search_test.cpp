// The IVF and PQ roads of the hybrid retrieval's vector branch, on a real SQLCipher database with
// sqlite-vec: which road answers, the cells it probes, and answers while a retraining runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "db/db_fixture.h"
#include "embed/tests_async.h"
#include "ivf/index_cache.h"
#include "ivf/ivf.h"
#include "ivf/pq_commands.h"
#include "pq/pq.h"
#include "retrieval/chunk_rerank.h"
#include "retrieval/hybrid_search.h"

namespace zembra {
namespace {

std::vector<std::int64_t> ids(const std::vector<db::ChunkHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

class ApproximateSearch : public test::DbTest {
 protected:
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  // `n` chunks of one live document, each with a random unit vector (random unit vectors in 384
  // dimensions lie about 1.41 apart: beyond the exact road's bound of 1.0).
  void add_chunks(std::size_t n) {
    std::normal_distribution<float> g;
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("BEGIN"));
    ASSERT_TRUE((*conn)->execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES (?1, 'v', ?1)",
                                 {"/v/" + std::to_string(++docs_)}));
    const std::int64_t doc = (*conn)->last_insert_rowid();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)",
                                   {doc, "chunk " + std::to_string(vectors.size())}));
      const std::int64_t chunk = (*conn)->last_insert_rowid();
      std::vector<float> v(pq::kDim);
      double s = 0;
      for (float& x : v) {
        x = g(rng_);
        s += double(x) * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
      ASSERT_TRUE((*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                   {chunk, db::vector_json(v)}));
      vectors[chunk] = std::move(v);
    }
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  }
  std::int64_t first_chunk() const { return vectors.begin()->first; }
  // One chunk with the given vector in document `doc`.
  std::int64_t add_chunk(std::int64_t doc, const std::vector<float>& v) {
    EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)",
                             {doc, "chunk " + std::to_string(vectors.size())}));
    const std::int64_t chunk = (*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int();
    EXPECT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                             {chunk, db::vector_json(v)}));
    vectors[chunk] = v;
    return chunk;
  }
  // A chunk's vector stored again as the embedding task stores it: with its code and cell, and the copy
  // in memory told.
  void store_again(std::int64_t chunk, const std::vector<float>& v) {
    std::lock_guard writing(ivf::index_write_lock());
    const auto model = ivf::index_model(pool);
    const pq::PqCode code = pq::encode(*model->codebook, v);
    const std::int64_t cell = ivf::cell_of(*model->centroids, v);
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*conn)->execute("DELETE FROM vec_embeddings WHERE document_chunk_id = ?1", {chunk}));
    ASSERT_TRUE((*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                 {chunk, db::vector_json(v)}));
    ASSERT_TRUE((*conn)->execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, ?2, ?3) ON CONFLICT(chunk_id) "
                                 "DO UPDATE SET codes = excluded.codes, cell_id = excluded.cell_id",
                                 {chunk, db::Blob(code.begin(), code.end()), cell}));
    ASSERT_TRUE((*conn)->exec("COMMIT"));
    ivf::chunk_coded(pool, {chunk, v, code, cell});
    vectors[chunk] = v;
  }
  std::vector<db::ChunkHit> search(std::int64_t chunk) { return db::vector_search(pool, vectors.at(chunk), 20); }

  db::DbPool pool;
  std::map<std::int64_t, std::vector<float>> vectors;
  std::mt19937 rng_{5};
  int docs_ = 0;
};

TEST(ProbedCells, CountFollowsTheCellCountAndTiesKeepTheLowerIndex) {
  const std::pair<std::size_t, std::size_t> counts[] = {{1, 1},   {3, 3},    {4, 4},    {39, 4},  {40, 5},
                                                        {64, 8},  {511, 63}, {512, 64}, {4096, 64}};
  for (auto [nlist, probes] : counts) EXPECT_EQ(db::probe_count(nlist), probes) << nlist;
  // Distances over the dimensions both have: 1, 0, 1, 0 -> cells 1 and 3 (lower first), then 0 and 2.
  const std::vector<std::vector<float>> centroids = {{1, 0}, {0, 0, 9}, {0, 1}, {0}};
  EXPECT_EQ(db::probed_cells(centroids, std::vector<float>{0, 0}), (std::vector<std::int64_t>{1, 3, 0, 2}));
}

TEST_F(ApproximateSearch, RoadsFollowWhatIsStored) {
  add_chunks(300);
  const std::int64_t own = first_chunk();
  // No codebook, no centroids: the exact road, which keeps only the query's own chunk within 1.0.
  EXPECT_EQ(ids(search(own)), (std::vector<std::int64_t>{own}));

  // A codebook without centroids: the PQ road re-ranks the best 200 codes exactly, with no bound.
  ASSERT_TRUE(pq::train(pool));
  auto hits = search(own);
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits[0].chunk_id, own);
  EXPECT_EQ(hits[0].content, "chunk 0");
  auto dist = [&](std::int64_t id) {
    float d = 0;
    for (std::size_t i = 0; i < pq::kDim; ++i) d += (vectors[id][i] - vectors[own][i]) * (vectors[id][i] - vectors[own][i]);
    return d;
  };
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(dist(hits[i - 1].chunk_id), dist(hits[i].chunk_id));

  // A new chunk coded after the codebook is seen by the next query.
  add_chunks(1);
  const std::int64_t added = vectors.rbegin()->first;
  {
    const auto code = pq::encode(*pq::load_codebook(pool), vectors[added]);
    ASSERT_TRUE(pool.execute("INSERT INTO pq_codes (chunk_id, codes) VALUES (?1, ?2)", {added, db::Blob(code.begin(), code.end())}));
    ivf::index_changed(pool, false);
  }
  EXPECT_EQ(search(added).at(0).chunk_id, added);

  // The codebook with no code at all: on to the exact road.
  ASSERT_TRUE(pool.execute("DELETE FROM pq_codes"));
  ivf::index_changed(pool, false);
  EXPECT_EQ(ids(search(own)), (std::vector<std::int64_t>{own}));
}

TEST_F(ApproximateSearch, TheIvfRoadScansOnlyTheProbedCellsAndNeverFallsBack) {
  add_chunks(300);
  const std::int64_t own = first_chunk();
  ASSERT_TRUE(pq::train(pool));  // codes without cells
  // Centroids whose cells hold no code: the IVF road's empty list stands.
  ASSERT_TRUE(ivf::save_config_value(pool, "ivf_centroids", "[[0.5],[0.25],[0.125]]"));
  EXPECT_TRUE(search(own).empty());
  EXPECT_TRUE(run_now(db::hybrid_search(pool, "", vectors[own], 10)).empty());

  // A retraining gives every code a cell: the hits all come from the probed cells.
  const ivf::RetrainOptions small{.min_chunks = 300, .load_cap = 2'000'000, .pause = {}};
  ASSERT_EQ(ivf::retrain_index(pool, small).value(), "IVF_TRAINED: 300 chunks, 64 cells");
  const auto centroids = ivf::load_centroids(pool);
  ASSERT_TRUE(centroids);
  const auto probed = db::probed_cells(*centroids, vectors[own]);
  ASSERT_EQ(probed.size(), 8u);
  auto hits = search(own);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].chunk_id, own);
  for (const auto& h : hits) {
    const auto cell = (*pool.query_value("SELECT cell_id FROM pq_codes WHERE chunk_id = ?1", {h.chunk_id}))->as_int();
    EXPECT_NE(std::find(probed.begin(), probed.end(), cell), probed.end()) << h.chunk_id;
  }
  // A soft-deleted document's chunks never come back from the re-ranking.
  ASSERT_TRUE(pool.execute("UPDATE documents SET is_deleted = TRUE"));
  EXPECT_TRUE(search(own).empty());
}

TEST_F(ApproximateSearch, SearchesAnswerFromTheOldIndexWhileARetrainingRuns) {
  add_chunks(300);
  const std::int64_t own = first_chunk();
  ASSERT_TRUE(pq::train(pool));
  const auto before = ids(search(own));
  ASSERT_EQ(before.size(), 20u);

  // The retraining stops at each stage until the searches made there have answered.
  std::vector<std::vector<std::int64_t>> during;
  std::promise<void> writing_seen;
  ivf::RetrainOptions options{.min_chunks = 300, .load_cap = 2'000'000, .pause = {}};
  options.pause = [&](std::string_view stage) {
    if (stage == "start") return;
    std::promise<std::vector<std::int64_t>> answered;
    std::thread asker([&] { answered.set_value(ids(run_now(db::hybrid_search(pool, "", vectors[own], 10)))); });
    auto f = answered.get_future();
    // Readers are never blocked by the training, not even inside its write transaction.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << stage;
    asker.join();
    during.push_back(f.get());
  };
  ASSERT_EQ(ivf::retrain_index(pool, options).value(), "IVF_TRAINED: 300 chunks, 64 cells");
  ASSERT_EQ(during.size(), 2u);
  const std::vector<std::int64_t> old_top(before.begin(), before.begin() + 10);
  EXPECT_EQ(during[0], old_top);  // computed, nothing written: the PQ road of the old index
  EXPECT_EQ(during[1], old_top);  // inside the write transaction: still the committed index
  // After the commit the IVF road answers.
  auto after = search(own);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].chunk_id, own);
}

TEST_F(ApproximateSearch, TheScanInMemoryScoresExactlyAsTheDatabaseScan) {
  add_chunks(300);
  ASSERT_TRUE(pq::train(pool));
  ASSERT_TRUE(ivf::retrain_index(pool, {.min_chunks = 300, .load_cap = 2'000'000, .pause = {}}));
  const auto codebook = pq::load_codebook(pool);
  ASSERT_TRUE(codebook);
  auto index = ivf::code_index(pool);
  ASSERT_TRUE(index);
  for (const std::vector<std::int64_t>& cells : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{3, 0, 17}}) {
    const auto& q = vectors.rbegin()->second;
    auto db_scan = pq::load_codes(pool, cells, q, *codebook, 1000);
    ASSERT_TRUE(db_scan);
    // Plain, and with the cached model's encoder (the sub-distances 8 centroids at a time).
    const auto model = ivf::index_model(pool);
    ASSERT_TRUE(model->encoder);
    for (const pq::Encoder* prepared : {static_cast<const pq::Encoder*>(nullptr), &*model->encoder}) {
      auto mem_scan = ivf::scan_codes(**index, cells, q, *codebook, 1000, prepared);
      ASSERT_EQ(mem_scan.size(), db_scan->size());
      for (std::size_t i = 0; i < mem_scan.size(); ++i) {
        EXPECT_EQ(mem_scan[i].chunk_id, (*db_scan)[i].chunk_id) << i;
        EXPECT_EQ(std::memcmp(&mem_scan[i].distance, &(*db_scan)[i].distance, sizeof(float)), 0) << i;
      }
    }
    // The cells' order, plain and prepared, for every stored vector as the query.
    ASSERT_TRUE(model->cells);
    for (const auto& [id, v] : vectors)
      ASSERT_EQ(db::probed_cells(*model->centroids, v, &*model->cells), db::probed_cells(*model->centroids, v)) << id;
    EXPECT_EQ(ivf::scan_codes(**index, cells, q, *codebook, 7).size(), std::min<std::size_t>(7, db_scan->size()));
  }
}

TEST_F(ApproximateSearch, TheReRankInMemoryEqualsTheReRankStatement) {
  add_chunks(300);
  ASSERT_TRUE(ivf::retrain_index(pool, {.min_chunks = 300, .load_cap = 2'000'000, .pause = {}}));
  // A query with zeros at some places, and chunks each 0.5 away from it at one of those places: their
  // exact distances are all 0.25, bit for bit, while their codes (and so their candidate places) differ.
  std::vector<float> q = vectors.begin()->second;
  const std::size_t places[] = {5, 40, 77, 130, 191, 250, 333, 380};
  for (std::size_t i : places) q[i] = 0;
  ASSERT_TRUE(pool.execute("INSERT INTO documents (id, source_path, filename) VALUES (900, '/t', 't')"));
  ASSERT_TRUE(pool.execute("INSERT INTO documents (id, source_path, filename, is_deleted) VALUES (901, '/d', 'd', TRUE)"));
  std::vector<std::int64_t> tied;
  for (std::size_t p = 0; p < std::size(places); ++p) {
    auto v = q;
    v[places[(p * 5) % std::size(places)]] = 0.5f;  // ids and places in another order
    tied.push_back(add_chunk(p == 3 ? 901 : 900, v));  // one of them in a deleted document
  }
  const std::int64_t moved = add_chunk(900, vectors.rbegin()->second);  // coded far away, stored again near
  const std::int64_t vanished = tied[5];
  // Coded by a retraining (the copy in memory reloads), then changed in place.
  ASSERT_TRUE(pool.execute("DELETE FROM config WHERE key = 'ivf_trained_at_count'"));
  ASSERT_TRUE(ivf::retrain_index(pool, {.min_chunks = 300, .load_cap = 2'000'000, .pause = {}}));
  std::uint64_t loaded = 0;
  {
    auto view = ivf::code_index(pool);
    ASSERT_TRUE(view);
    loaded = (*view)->load_number;
  }
  {
    auto v = q;
    v[places[7]] = -0.5f;
    store_again(moved, v);
  }
  ASSERT_TRUE(pool.execute("DELETE FROM document_chunks WHERE id = ?1", {vanished}));

  const auto model = ivf::index_model(pool);
  std::vector<std::vector<float>> queries = {q, vectors.at(tied[0]), vectors.at(moved), vectors.begin()->second};
  for (int i = 0; i < 6; ++i) queries.push_back(std::next(vectors.begin(), 17 * i + 3)->second);
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    const auto& query = queries[qi];
    std::vector<std::pair<std::int64_t, float>> candidates;
    {
      auto view = ivf::code_index(pool);
      ASSERT_TRUE(view);
      EXPECT_EQ((*view)->load_number, loaded);  // the changed chunk was taken in place
      for (const auto& c : ivf::scan_codes(**view, db::probed_cells(*model->centroids, query), query, *model->codebook, 200))
        candidates.emplace_back(c.chunk_id, c.distance);
    }
    for (std::int64_t fetch_k : {20, 3}) {
      const auto statement = db::hybrid_search_subquery(pool, query, candidates, static_cast<std::size_t>(fetch_k));
      const auto memory = db::approximate_vector_search(pool, query, fetch_k);
      ASSERT_TRUE(memory);
      ASSERT_EQ(memory->size(), statement.size()) << qi;
      for (std::size_t i = 0; i < statement.size(); ++i) {
        EXPECT_EQ((*memory)[i].chunk_id, statement[i].first) << qi << " " << i;
        EXPECT_EQ((*memory)[i].content, statement[i].second) << qi << " " << i;
      }
    }
  }
  // The ties, the changed chunk, and neither the deleted document's chunk nor the vanished one.
  const auto hits = ids(*db::approximate_vector_search(pool, q, 20));
  for (std::size_t p = 0; p < tied.size(); ++p)
    EXPECT_EQ(std::count(hits.begin(), hits.end(), tied[p]), p == 3 || tied[p] == vanished ? 0 : 1) << p;
  EXPECT_EQ(std::count(hits.begin(), hits.end(), moved), 1);
}

TEST_F(ApproximateSearch, ACodedChunkIsTakenInPlaceAndTheCopyEqualsTheDatabase) {
  add_chunks(300);
  ASSERT_TRUE(ivf::retrain_index(pool, {.min_chunks = 300, .load_cap = 2'000'000, .pause = {}}));
  std::uint64_t loaded = 0;
  {
    auto view = ivf::code_index(pool);
    ASSERT_TRUE(view);
    loaded = (*view)->load_number;
  }
  // A new chunk (after every other), an earlier one stored again, and a chunk told without a code row.
  const std::int64_t doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
  const std::int64_t added = add_chunk(doc, std::next(vectors.begin(), 7)->second);
  store_again(added, vectors.at(added));
  store_again(first_chunk(), std::next(vectors.begin(), 9)->second);
  ivf::chunk_coded(pool, {.chunk_id = 123456, .vector = std::vector<float>(pq::kDim, 1.0f), .code = std::nullopt, .cell = 3});

  auto view = ivf::code_index(pool);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->load_number, loaded);
  EXPECT_EQ((*view)->vector_of(123456), nullptr);
  auto rows = pool.query(
      "SELECT p.chunk_id, p.codes, p.cell_id, v.embedding FROM pq_codes p\n"
      "  JOIN vec_embeddings v ON v.document_chunk_id = p.chunk_id ORDER BY p.chunk_id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 301u);
  ASSERT_EQ((*view)->chunk_ids.size(), rows->size());
  std::map<std::int64_t, std::int64_t> cell_of_chunk;
  for (const auto& [cell, members] : (*view)->cells)
    for (std::int64_t id : members.chunk_ids) EXPECT_TRUE(cell_of_chunk.emplace(id, cell).second) << id;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    const std::int64_t id = r[0].as_int();
    EXPECT_EQ((*view)->chunk_ids[i], id);
    EXPECT_EQ(db::Blob((*view)->codes[i].begin(), (*view)->codes[i].end()), r[1].as_blob()) << id;
    EXPECT_EQ(cell_of_chunk.at(id), r[2].as_int()) << id;
    const float* v = (*view)->vector_of(id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(std::memcmp(v, r[3].as_blob().data(), pq::kDim * sizeof(float)), 0) << id;
  }
  EXPECT_EQ(cell_of_chunk.size(), rows->size());
}

}  // namespace
// The load ahead of the first search (the program starts it once its database is open).
TEST_F(ApproximateSearch, AWarmUpLoadsTheCopyOnceAndAStopDropsIt) {
  add_chunks(1100);  // more than one stretch of rows between two asks of the stop check
  const std::int64_t own = first_chunk();
  auto& rt = platform::shared_runtime();
  // Runs a warm-up whose stop check is `stop(ask number)`, and waits for its end.
  auto warm_up = [&](std::function<bool(int)> stop) {
    auto asks = std::make_shared<std::atomic<int>>(0);
    auto loaded = std::make_shared<std::promise<bool>>();
    auto ended = loaded->get_future();
    ivf::start_warm_up(pool, rt, {.stop = [asks, stop] { return stop(++*asks); },
                                  .done = [loaded](bool l) { loaded->set_value(l); }});
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return ended.get();
  };
  auto load_number = [&] { return (*ivf::code_index(pool))->load_number; };

  // No codebook: nothing to load (searches take the exact road).
  EXPECT_FALSE(warm_up([](int) { return false; }));

  ASSERT_TRUE(ivf::retrain_index(pool, {.min_chunks = 300, .load_cap = 2'000'000, .pause = {}}));
  const auto reference = ids(search(own));  // loaded by the search itself
  ASSERT_EQ(reference.size(), 20u);
  ASSERT_EQ(reference[0], own);

  // A warm-up after a change loads once; the searches after it use that copy.
  ivf::index_changed(pool, false);
  EXPECT_TRUE(warm_up([](int) { return false; }));
  const std::uint64_t warmed = load_number();
  EXPECT_EQ(ids(search(own)), reference);
  EXPECT_EQ(load_number(), warmed);
  // Nothing out of date: a second warm-up reads nothing.
  EXPECT_FALSE(warm_up([](int) { return false; }));
  EXPECT_EQ(load_number(), warmed);

  // A search made while the warm-up reads (held after the codes, before the vectors) waits for that
  // load and answers in full; nobody loads a second time.
  ivf::index_changed(pool, false);
  {
    std::promise<void> reading, go_on;
    auto resumed = go_on.get_future().share();
    auto loaded = std::make_shared<std::promise<bool>>();
    auto ended = loaded->get_future();
    auto asks = std::make_shared<std::atomic<int>>(0);
    ivf::start_warm_up(pool, rt, {.stop = [&, asks, resumed] {
                                    if (++*asks == 4) {  // before the pass, two of the codes, then this
                                      reading.set_value();
                                      resumed.wait();
                                    }
                                    return false;
                                  },
                                  .done = [loaded](bool l) { loaded->set_value(l); }});
    reading.get_future().wait();
    auto answer = std::async(std::launch::async, [&] { return ids(search(own)); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    go_on.set_value();
    EXPECT_EQ(answer.get(), reference);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(load_number(), warmed + 1);
  }

  // Stopped before the reading, inside the codes, inside the vectors: the load ends, nothing of it is
  // kept, and the next search loads in full.
  for (int at : {1, 3, 5}) {
    const std::uint64_t before = load_number();
    ivf::index_changed(pool, false);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(warm_up([at](int ask) { return ask == at; })) << at;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << at;
    EXPECT_EQ(ids(search(own)), reference) << at;
    EXPECT_GT(load_number(), before) << at;
  }
}

}  // namespace zembra
