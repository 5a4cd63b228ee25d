// Backup benchmark: writing the archive of a 200 MB encrypted database (consistent image, Deflate level
// 6, the finished archive flushed to disk) against a plain copy of the same file on the same disk, both
// measured in this run. Target: the backup's MB/s within 2x of the copy's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "bench_folder.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "util/file_copy.h"
#include "ratio.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

const std::size_t kDatabaseBytes = bench::sized<std::size_t>(200u << 20, 4u << 20);

struct Fixture {
  fs::path root;
  db::AppFolders folders;
  db::DbPool pool;
  std::uint64_t db_bytes = 0;

  Fixture() {
    char tmpl[] = "/var/tmp/zembra-bench-backup-XXXXXX";
    root = ::mkdtemp(tmpl);
    platform::set_credential_store(platform::make_in_memory_credential_store());
    folders.app_data_dir = root / "app";
    folders.local_app_data_dir = folders.app_data_dir;
    folders.resource_dir = root / "res";
    auto p = bench::open_db(folders);
    if (!p) std::exit(1);
    pool = *p;
    // Rows of 64 KiB (the pages on disk are encrypted, so the file does not compress whatever they hold).
    (void)pool.execute("CREATE TABLE IF NOT EXISTS bench_docs (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    std::mt19937_64 rng(7);
    std::string body(64 * 1024, '\0');
    auto conn = pool.acquire();
    (void)(*conn)->exec("BEGIN");
    auto st = (*conn)->prepare("INSERT INTO bench_docs (body) VALUES (?1)");
    for (std::size_t written = 0; written < kDatabaseBytes; written += body.size()) {
      for (std::size_t i = 0; i < body.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&body[i], &v, 8);
      }
      st->bind(1, db::Blob(body.begin(), body.end()));
      (void)st->run();
      st->reset();
    }
    (void)(*conn)->exec("COMMIT");
    (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_bytes = fs::file_size(folders.app_data_dir / "zembra.db");
    fs::create_directories(folders.app_data_dir / "backups");
  }
  ~Fixture() {
    pool.close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainFileCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path src = f.folders.app_data_dir / "zembra.db";
  const fs::path dst = f.root / "plain-copy.db";
  for (auto _ : state) {
    // The same durability as the archive: the copy is flushed to the disk.
    auto r = util::copy_file_atomic(src, dst, /*sync=*/true);
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.db_bytes));
  state.counters["db_MB"] = static_cast<double>(f.db_bytes) / 1e6;
}

void BM_BackupArchive(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    const fs::path archive = f.folders.app_data_dir / "backups" / ("bench_" + std::to_string(n++) + ".zmbr");
    auto r = backup::create_archive(f.folders.app_data_dir / "zembra.db", archive, {.pool = &f.pool});
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    fs::remove(archive);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.db_bytes));
  state.counters["db_MB"] = static_cast<double>(f.db_bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));
BENCHMARK(BM_BackupArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_BackupArchive", "BM_PlainFileCopy", "backup archive vs plain copy of the database"});
