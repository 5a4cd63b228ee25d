// Intent-memory benchmark: the nearest-row scans of the chat vote (1,000 rows) and of feedback (500 rows)
// over 384-float BLOBs in an encrypted database: read, decoded, scored and the best kept in C++ through
// the record readers, against the same rows scored in SQL by sqlite-vec's vec_distance_cosine. Then the
// /api/embed round trip through our model server against the in-process embedding of the same text
// (tiny generated model). The last figure is the ratio of the two scans (target: at most 1.2).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "db/database.h"
#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "platform/credential_store.h"
#include "platform/http.h"
#include "records/chat.h"
#include "records/row.h"
#include "support/model_server_fixture.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

// The scan the vote and the feedback make: every row decoded and scored, the best kept.
std::int64_t scan(const db::DbPool& pool, const char* sql, const std::vector<float>& q) {
  auto conn = pool.acquire();
  auto st = (*conn)->prepare(sql);
  std::optional<intent_memory::MemoryScore> best;
  (void)records::for_each_row(st->handle(), [&](const records::Row& row) -> Result<void> {
    if (auto s = intent_memory::read_memory_row(row, q); s && (!best || s->similarity >= best->similarity))
      best = std::move(*s);
    return {};
  });
  return best ? best->id : -1;
}

// The same rows scored by sqlite-vec in SQL, the nearest kept.
std::int64_t scan_sql(const db::DbPool& pool, const char* sql, const std::vector<float>& q) {
  auto v = pool.query_value(sql, {intent_memory::embedding_to_blob(q)});
  return v && *v ? (*v)->as_int() : -1;
}

}  // namespace

int main() {
  bench::BenchFolder f;
  auto pool = bench::open_db(f);
  if (!pool) return 1;
  std::mt19937 rng(11);
  {
    auto c = pool->acquire();
    (void)(*c)->exec("BEGIN");
    for (int i = 0; i < 1000; ++i)
      (void)(*c)->execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence) "
                          "VALUES (?1, ?2, ?3, 'seed', ?4)",
                          {"example " + std::to_string(i), intent_memory::embedding_to_blob(bench::random_unit(rng)),
                           i % 3 ? "Chat" : "Search", 0.3 + 0.7 * (i % 10) / 10.0});
    (void)(*c)->exec("COMMIT");
  }
  const auto q = bench::random_unit(rng);

  struct Scan {
    const char* name;
    const char* ours;
    const char* sql;
  };
  const Scan scans[] = {
      {"chat vote, 1000 rows",
       "SELECT id, embedding, source, confidence FROM intent_memory WHERE confidence >= 0.3 "
       "ORDER BY COALESCE(last_used_at, created_at) DESC LIMIT 1000",
       "SELECT id FROM (SELECT id, embedding FROM intent_memory WHERE confidence >= 0.3 "
       "ORDER BY COALESCE(last_used_at, created_at) DESC LIMIT 1000) ORDER BY vec_distance_cosine(embedding, ?1) LIMIT 1"},
      {"feedback, 500 rows",
       "SELECT id, embedding, source, confidence FROM intent_memory WHERE confidence >= 0.1 "
       "ORDER BY COALESCE(last_used_at, created_at) DESC LIMIT 500",
       "SELECT id FROM (SELECT id, embedding FROM intent_memory WHERE confidence >= 0.1 "
       "ORDER BY COALESCE(last_used_at, created_at) DESC LIMIT 500) ORDER BY vec_distance_cosine(embedding, ?1) LIMIT 1"},
  };
  std::printf("%-24s %10s %10s %8s\n", "scan", "cpp_ms", "sqlvec_ms", "ratio");
  double sum_ours = 0, sum_sql = 0;
  for (const auto& s : scans) {
    if (scan(*pool, s.ours, q) != scan_sql(*pool, s.sql, q)) std::fprintf(stderr, "%s: different nearest rows\n", s.name);
    double ours = bench::median_ms(41, [&] { scan(*pool, s.ours, q); });
    double sql = bench::median_ms(41, [&] { scan_sql(*pool, s.sql, q); });
    sum_ours += ours;
    sum_sql += sql;
    std::printf("%-24s %10.3f %10.3f %8.3f\n", s.name, ours, sql, ours / sql);
  }
  pool->close();

  // The embedding round trip through our model server (tiny model) against the in-process embedding.
  {
    const fs::path models = test::build_dir() / "test-fixtures/embed";
    ::setenv("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").c_str(), 1);
    ::setenv("ZEMBRA_MODEL_DIR", models.c_str(), 1);
    test::TempDir store;
    test::ModelServerProcess server(store.path(), "http://127.0.0.1:1");
    ::setenv("OLLAMA_HOST", server.base_url().c_str(), 1);
    const std::string text = "what were the action items from last week?";
    (void)intent_memory::embed_text_blocking(text);  // loads the model in the server
    (void)onnx_embed::embed_blocking(models, text);
    double served = bench::median_ms(41, [&] { (void)intent_memory::embed_text_blocking(text); });
    double local = bench::median_ms(41, [&] { (void)onnx_embed::embed_blocking(models, text); });
    std::printf("/api/embed round trip %.3f ms, in-process %.3f ms (x%.2f)\n", served, local, served / local);
  }
  std::printf("ratio (C++ scans / sqlite-vec scans): %.3f\n", sum_ours / sum_sql);
  return 0;
}
