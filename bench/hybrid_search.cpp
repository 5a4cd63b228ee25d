// Hybrid chunk retrieval at 100,000 chunks with vectors (real encrypted database, sqlite-vec, FTS5):
// db::hybrid_search (exact vector road + keyword branch + fusion) against a bare FTS5 query plus a bare
// vec0 k-nearest query on the same database, in the same run. Target: at most 1.25x their summed time.
// The last figure is the ratio.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/hybrid_search.h"
#include "platform/credential_store.h"
#include "platform/runtime.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChunks = 100'000;
constexpr int kQueries = 50;
const char* kWords[] = {"invoice", "budget", "report", "meeting", "project", "quarter", "revenue", "customer",
                        "contract", "delivery", "schedule", "review", "policy", "office", "travel", "expense",
                        "supplier", "payment", "account", "balance", "forecast", "planning", "summary", "market"};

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
  char tmpl[] = "/var/tmp/zembra-bench-hybrid-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  platform::set_credential_store(platform::make_in_memory_credential_store());
  db::AppFolders folders{root / "app", root / "app", root / "res"};
  auto opened = db::init_db(folders);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  db::DbPool pool = *opened;
  std::mt19937 rng(11);
  {
    auto conn = pool.acquire();
    (void)(*conn)->exec("BEGIN");
    for (int d = 0; d < kChunks / 10; ++d)
      (void)(*conn)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'f.txt')",
                             {"/bench/" + std::to_string(d)});
    auto chunk = (*conn)->prepare("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)");
    auto vec = (*conn)->prepare("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)");
    std::uniform_int_distribution<int> w(0, std::size(kWords) - 1);
    for (int i = 0; i < kChunks; ++i) {
      std::string text;
      for (int k = 0; k < 40; ++k) text += std::string(kWords[w(rng)]) + " ";
      (void)chunk->bind_all({static_cast<std::int64_t>(i / 10 + 1), text, static_cast<std::int64_t>(i % 10)});
      (void)chunk->run();
      chunk->reset();
      (void)vec->bind_all({static_cast<std::int64_t>(i + 1), db::vector_json(random_unit(rng))});
      (void)vec->run();
      vec->reset();
    }
    (void)(*conn)->exec("COMMIT");
  }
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
  std::printf("bare FTS5 + bare vec0 k-nearest: %.2f ms/query\n", 1000 * bare_s / (3 * kQueries));
  std::printf("db::hybrid_search (top_k 10):    %.2f ms/query\n", 1000 * hybrid_s / (3 * kQueries));
  std::printf("ratio hybrid/bare (target <= 1.25): %.3f\n", hybrid_s / bare_s);
  pool.close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
