// Database benchmarks: opening an encrypted database that holds 100,000 chunks (pool, snapshot, migration
// checks, vector tables), and inserting chunks with their keyword-index triggers in one transaction
// (target: at least 20,000 rows per second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/credential_store.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

// Text of a typical chunk: about 90 words (~550 characters) from a fixed vocabulary.
std::vector<std::string> make_chunks(std::size_t n, unsigned seed) {
  static const char* words[] = {"invoice", "quarterly", "budget",  "meeting", "contract", "supplier", "delivery",
                                "payment", "customer",  "project", "report",  "summary",  "analysis", "revenue",
                                "forecast", "schedule", "planning", "review", "approval", "shipment", "warehouse",
                                "inventory", "marketing", "campaign", "policy", "insurance", "employee", "training",
                                "the", "and", "of", "for", "with", "on", "in", "to", "from", "by", "at", "was"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    for (int w = 0; w < 90; ++w) {
      if (w) s += ' ';
      s += words[pick(rng)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct BenchFolder {
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "zembra-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folders.app_data_dir = root / "data";
    folders.local_app_data_dir = folders.app_data_dir;
    folders.resource_dir = root / "res";
    platform::set_credential_store(platform::make_in_memory_credential_store());
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  db::AppFolders folders;
};

bool insert_chunks(db::Connection& c, std::int64_t doc_id, const std::vector<std::string>& chunks) {
  if (!c.exec("BEGIN")) return false;
  auto st = c.prepare("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)");
  if (!st) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    st->bind(1, doc_id);
    st->bind(2, chunks[i]);
    st->bind(3, static_cast<std::int64_t>(i));
    if (!st->run()) return false;
    st->reset();
  }
  return static_cast<bool>(c.exec("COMMIT"));
}

void BM_OpenWith100kChunks(benchmark::State& state) {
  BenchFolder f;
  {
    auto pool = db::init_db(f.folders);
    if (!pool) {
      state.SkipWithError(pool.error().message.c_str());
      return;
    }
    bool ok;
    {
      auto c = pool->acquire();
      (*c)->execute("INSERT INTO documents (source_path, filename) VALUES ('/bench', 'bench')");
      ok = insert_chunks(**c, 1, make_chunks(100'000, 1));
    }
    pool->close();
    if (!ok) {
      state.SkipWithError("chunk insert failed");
      return;
    }
  }
  state.counters["db_MB"] = static_cast<double>(fs::file_size(f.folders.app_data_dir / "zembra.db")) / 1e6;
  for (auto _ : state) {
    auto pool = db::init_db(f.folders);
    if (!pool) {
      state.SkipWithError(pool.error().message.c_str());
      return;
    }
    auto n = pool->query_value("SELECT COUNT(*) FROM document_chunks");
    if (!n || (*n)->as_int() != 100'000) state.SkipWithError("chunk count wrong");
    state.PauseTiming();
    pool->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenWith100kChunks)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ChunkInsertWithKeywordIndex(benchmark::State& state) {
  BenchFolder f;
  auto pool = db::init_db(f.folders);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto chunks = make_chunks(batch, 2);
  {
    auto c = pool->acquire();
    (*c)->execute("INSERT INTO documents (source_path, filename) VALUES ('/bench', 'bench')");
    for (auto _ : state) {
      if (!insert_chunks(**c, 1, chunks)) {
        state.SkipWithError("chunk insert failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  pool->close();
}
BENCHMARK(BM_ChunkInsertWithKeywordIndex)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
