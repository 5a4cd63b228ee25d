// Database benchmarks: opening an encrypted database that holds 100,000 chunks (pool, snapshot, migration
// checks, vector tables), and inserting chunks with their keyword-index triggers in one transaction
// (target: at least 20,000 rows per second) against the same rows inserted through the bare SQLCipher API
// into an encrypted file with the same tables and triggers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "ratio.h"
#include "sqlite3.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

// Text of a typical chunk: about 90 words (~550 characters) from a fixed vocabulary.
std::vector<std::string> make_chunks(std::size_t n, unsigned seed) {
  // Forty words are drawn with equal chance, so common ones such as "the" appear no more often
  // than "invoice" and each lands in a chunk about twice (90 / 40).
  static const char* words[] = {"invoice", "quarterly", "budget",  "meeting", "contract", "supplier", "delivery",
                                "payment", "customer",  "project", "report",  "summary",  "analysis", "revenue",
                                "forecast", "schedule", "planning", "review", "approval", "shipment", "warehouse",
                                "inventory", "marketing", "campaign", "policy", "insurance", "employee", "training",
                                "the", "and", "of", "for", "with", "on", "in", "to", "from", "by", "at", "was"};
  // A fixed seed gives the same text on every run. Both insert benchmarks pass 2, so they write
  // identical rows; changing one seed alone would make their ratio compare different data.
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence the minus one: the indexes run from 0 to 39.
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

const std::size_t kOpenChunks = bench::sized<std::size_t>(100'000, 500);

bool insert_chunks(db::Connection& c, std::int64_t doc_id, const std::vector<std::string>& chunks) {
  if (!c.exec("BEGIN")) return false;
  // Prepared once for each call and inside the caller's timed loop, so every batch pays for one
  // prepare through the pool's connection.
  auto st = c.prepare("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)");
  if (!st) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    st->bind(1, doc_id);
    st->bind(2, chunks[i]);
    // Numbering restarts at 0 on each call, so repeated batches for one document repeat the same
    // chunk_index values.
    st->bind(3, static_cast<std::int64_t>(i));
    if (!st->run()) return false;
    // SQLite refuses new bindings on a statement that has been stepped and not yet reset.
    st->reset();
  }
  return static_cast<bool>(c.exec("COMMIT"));
}

// The database is filled once, untimed, and closed; each iteration then opens that same file
// again, so schema creation and the inserts stay out of the figure.
void BM_OpenWith100kChunks(benchmark::State& state) {
  bench::BenchFolder f;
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
      ok = insert_chunks(**c, 1, make_chunks(kOpenChunks, 1));
    }
    // Closed before the result is checked and before the file is measured: in WAL mode recent
    // pages may still sit in the log until the last connection closes.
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
    // The count is inside the timed part, so the figure covers opening plus one pass over the
    // chunk rows, and it proves the stored data is readable.
    auto n = pool->query_value("SELECT COUNT(*) FROM document_chunks");
    if (!n || (*n)->as_int() != static_cast<std::int64_t>(kOpenChunks)) state.SkipWithError("chunk count wrong");
    // Closing is kept out of the timing but must finish before the next iteration opens the file
    // again.
    state.PauseTiming();
    pool->close();
    state.ResumeTiming();
  }
}
// A fixed iteration count keeps the library from calling the function several times to find one,
// which would rebuild the large database each time.
BENCHMARK(BM_OpenWith100kChunks)->Unit(benchmark::kMillisecond)->Iterations(bench::sized(5, 1))->UseRealTime();

void BM_ChunkInsertWithKeywordIndex(benchmark::State& state) {
  bench::BenchFolder f;
  auto pool = db::init_db(f.folders);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto chunks = make_chunks(batch, 2);
  {
    // One connection is held across all iterations, so acquiring it is not part of the measured
    // time.
    auto c = pool->acquire();
    (*c)->execute("INSERT INTO documents (source_path, filename) VALUES ('/bench', 'bench')");
    // Rows are never deleted, so the table and its index grow: with batches of 20,000, the tenth
    // iteration starts at 180,000 rows. The bare benchmark grows the same way.
    for (auto _ : state) {
      if (!insert_chunks(**c, 1, chunks)) {
        state.SkipWithError("chunk insert failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  // kIsRate divides the total by the elapsed time: 10 batches of 20,000 rows in 4 seconds give
  // 50,000 rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  pool->close();
}
BENCHMARK(BM_ChunkInsertWithKeywordIndex)->Arg(bench::sized(20'000, 200))->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: sqlite3_* calls only, on an encrypted file with the same connection settings (WAL, foreign
// keys) and the schema of the chunk tables and their triggers as the program's migrations leave them.
void BM_BareSqlcipherInsert(benchmark::State& state) {
  bench::BenchFolder f;
  std::vector<std::string> ddl;
  {
    auto pool = db::init_db(f.folders);
    if (!pool) {
      state.SkipWithError(pool.error().message.c_str());
      return;
    }
    {
      // The connection goes back to the pool before the pool is closed (closing waits for it).
      auto c = pool->acquire();
      // The comparison type = 'trigger' yields 0 for tables and 1 for triggers, so tables are
      // replayed first, in creation order, and each trigger finds its table.
      auto st = (*c)->prepare(
          "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND (name IN ('documents', 'document_chunks', "
          "'fts_chunks') OR (type = 'trigger' AND tbl_name = 'document_chunks')) ORDER BY type = 'trigger', rowid");
      if (st)
        for (auto row = st->step(); row && *row; row = st->step()) ddl.push_back(st->column_text(0));
    }
    pool->close();
  }
  sqlite3* db = nullptr;
  auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; };
  // The key must be set before anything reads or writes the file; switching the journal mode
  // already does.
  bool ok = sqlite3_open((f.root / "bare.db").c_str(), &db) == SQLITE_OK &&
            exec("PRAGMA key = 'bench-passphrase'; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  for (const auto& sql : ddl) ok = ok && exec(sql);
  // Requires the three tables and at least two triggers. This also catches a failed schema query,
  // which leaves ddl empty; without triggers the baseline would do less work.
  ok = ok && exec("INSERT INTO documents (source_path, filename) VALUES ('/bench', 'bench')") && ddl.size() >= 5;
  if (!ok) {
    // The message belongs to the handle, so it is read before the close.
    state.SkipWithError(db ? sqlite3_errmsg(db) : "cannot open the bare database");
    sqlite3_close(db);
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto chunks = make_chunks(batch, 2);
  sqlite3_stmt* st = nullptr;
  // Prepared once, outside the timed loop, unlike in insert_chunks.
  sqlite3_prepare_v2(db, "INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)", -1, &st,
                     nullptr);
  for (auto _ : state) {
    exec("BEGIN");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      sqlite3_bind_int64(st, 1, 1);
      // SQLITE_STATIC makes SQLite use the string in place without copying, so chunks must stay
      // unchanged while the statement is in use.
      sqlite3_bind_text(st, 2, chunks[i].data(), static_cast<int>(chunks[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(i));
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    if (!exec("COMMIT")) state.SkipWithError(sqlite3_errmsg(db));
  }
  // The statement goes first: sqlite3_close refuses to close a handle that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSqlcipherInsert)->Arg(bench::sized(20'000, 200))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The names must match the registered functions. Both take the same batch argument, so the ratio
// compares equal row counts.
ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_ChunkInsertWithKeywordIndex", "BM_BareSqlcipherInsert",
                               "chunk inserts through the pool vs bare SQLCipher inserts of the same rows"});
