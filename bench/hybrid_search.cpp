// Hybrid chunk retrieval at 100,000 chunks with vectors (real encrypted database, sqlite-vec, FTS5):
// db::hybrid_search (exact vector road + keyword branch + fusion) against a bare FTS5 query plus a bare
// vec0 k-nearest query on the same database, in the same run. Target: at most 1.25x their summed time.
// The last figure is the ratio.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cached_db.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "platform/runtime.h"
#include "retrieval/hybrid_search.h"
#include "smoke.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

// Opens or fills the cached database, then times one fixed set of queries in two ways and prints
// the mean times and their quotient. The bare and hybrid lambdas share the pool, the texts and the
// vectors, so both do the same searches. Each runs once untimed, then they alternate for three
// rounds, which spreads a change in machine load over both sums. The chunk count is part of the
// cache name, so runs of different sizes keep separate databases.
const int kChunks = bench::sized(100'000, 500);
const int kQueries = bench::sized(50, 3);
const char* kWords[] = {"invoice", "budget", "report", "meeting", "project", "quarter", "revenue", "customer",
                        "contract", "delivery", "schedule", "review", "policy", "office", "travel", "expense",
                        "supplier", "payment", "account", "balance", "forecast", "planning", "summary", "market"};

// Normal draws in each coordinate, divided by the vector's length, give directions spread evenly
// over the sphere. With two coordinates 3 and 4, s is 25 and the result is 0.6 and 0.8. The
// squares are summed in double to limit rounding over 384 terms.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(384);
  double s = 0;
  for (auto& x : v) {
    x = n(rng);
    s += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

}  // namespace

int main() {
  std::mt19937 rng(11);
  // Built once and kept under build/bench-cache/: one transaction, statements prepared once, vectors
  // bound as their 1536-byte BLOB.
  auto cached = bench::open_cached_db("hybrid-" + std::to_string(kChunks) + "-s11-v2", [&](db::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn || !(*conn)->exec("BEGIN")) return false;
    auto doc = (*conn)->prepare("INSERT INTO documents (source_path, filename) VALUES (?1, 'f.txt')");
    auto chunk = (*conn)->prepare("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)");
    auto vec = (*conn)->prepare("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)");
    if (!doc || !chunk || !vec) return false;
    // One document for every ten chunks: 10,000 documents at 100,000 chunks.
    for (int d = 0; d < kChunks / 10; ++d) {
      if (!doc->bind_all({"/bench/" + std::to_string(d)}) || !doc->run()) return false;
      // SQLite takes no new bindings on a statement that has run until it is reset.
      doc->reset();
    }
    // Both ends of this distribution are inclusive, hence the - 1: indexes 0 to 23 for 24 words.
    std::uniform_int_distribution<int> w(0, std::size(kWords) - 1);
    for (int i = 0; i < kChunks; ++i) {
      std::string text;
      // With 40 draws from 24 words, a given word lands in about 82% of the chunks, so a keyword
      // query has a large part of the table to rank.
      for (int k = 0; k < 40; ++k) text += std::string(kWords[w(rng)]) + " ";
      // The document id relies on rows numbered from 1 in insertion order: i = 25 goes to document
      // 3 as its chunk 5.
      if (!chunk->bind_all({static_cast<std::int64_t>(i / 10 + 1), text, static_cast<std::int64_t>(i % 10)}) ||
          !chunk->run())
        return false;
      chunk->reset();
      const auto v = random_unit(rng);
      db::Blob blob(v.size() * 4);
      std::memcpy(blob.data(), v.data(), blob.size());
      // The vector must carry the id of the chunk inserted just above, which is i + 1 for the same
      // reason.
      if (!vec->bind_all({static_cast<std::int64_t>(i + 1), std::move(blob)}) || !vec->run()) return false;
      vec->reset();
      if ((i + 1) % 20000 == 0) std::printf("filled %d chunks\n", i + 1), std::fflush(stdout);
    }
    // The fill counts as done only when the commit succeeds; the earlier returns all report
    // failure.
    return static_cast<bool>((*conn)->exec("COMMIT"));
  });
  db::DbPool pool = cached.pool;
  if (cached.fresh) std::printf("fill: %d chunks with vectors in %.1f s\n", kChunks, cached.fill_seconds);
  // The fill draws from rng only when the database is built. Seeding again here gives the same
  // queries whether it was built now or found in the cache.
  rng.seed(12);
  std::vector<std::vector<float>> queries;
  std::vector<std::string> texts;
  std::uniform_int_distribution<int> w(0, std::size(kWords) - 1);
  for (int q = 0; q < kQueries; ++q) {
    queries.push_back(random_unit(rng));
    texts.push_back(std::string(kWords[w(rng)]) + " " + kWords[w(rng)]);
  }

  auto bare = [&] {
    auto t0 = Clock::now();
    for (int q = 0; q < kQueries; ++q) {
      (void)pool.query("SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH ?1 ORDER BY bm25(fts_chunks) LIMIT 20",
                       {texts[q]});
      (void)pool.query("SELECT document_chunk_id, distance FROM vec_embeddings WHERE embedding MATCH ?1 AND k = 20",
                       {db::vector_json(queries[q])});
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Each search is started on the shared runtime and get() blocks until it finishes, so the
  // queries run one at a time as in bare. The hand-over to the runtime is part of the measured
  // time, and an exception in the search is thrown again here.
  auto hybrid = [&] {
    auto t0 = Clock::now();
    for (int q = 0; q < kQueries; ++q)
      (void)asio::co_spawn(platform::shared_runtime().executor(), db::hybrid_search(pool, texts[q], queries[q], 10),
                           asio::use_future)
          .get();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  (void)bare();  // warm the page cache
  (void)hybrid();
  double bare_s = 0, hybrid_s = 0;
  for (int round = 0; round < 3; ++round) {
    bare_s += bare();
    hybrid_s += hybrid();
  }
  std::printf("chunks with vectors: %d, queries per round: %d, rounds: 3\n", kChunks, kQueries);
  // Seconds over all rounds become milliseconds per query: 1.5 s over 3 * 50 queries is 10 ms.
  std::printf("bare FTS5 + bare vec0 k-nearest: %.2f ms/query\n", 1000 * bare_s / (3 * kQueries));
  std::printf("db::hybrid_search (top_k 10):    %.2f ms/query\n", 1000 * hybrid_s / (3 * kQueries));
  std::printf("ratio hybrid/bare (target <= 1.25): %.3f\n", hybrid_s / bare_s);
  pool.close();
  return 0;
}
