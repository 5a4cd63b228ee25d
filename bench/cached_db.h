#pragma once
// A benchmark's database, built once and kept under <build>/bench-cache/<name>/ so later runs skip the
// filling (the name carries every input of the fill: sizes, seeds, a version). It is encrypted with a
// fixed key of the benchmark's own (never a user's), held in an in-memory credential store.
//
//   auto cached = bench::open_cached_db("hybrid-100000-s11-v2", [](db::DbPool& pool) { ...fill... });
//   db::DbPool pool = cached.pool;    // cached.fresh: the fill ran in this run
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db/database.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"

namespace zembra::bench {

struct CachedDb {
  db::DbPool pool;
  bool fresh = false;
  double fill_seconds = 0;
};

inline CachedDb open_cached_db(const std::string& name, const std::function<bool(db::DbPool&)>& fill) {
  namespace fs = std::filesystem;
  const fs::path dir = platform::paths::exe_dir() / "bench-cache" / name;
  const fs::path done = dir / "complete";
  auto store = platform::make_in_memory_credential_store();
  (void)store->set("zembra-ai", secure_store::kVaultKeyEntry, std::string(64, 'b'));
  platform::set_credential_store(store);
  CachedDb out;
  const bool cached = fs::exists(done);
  if (!cached) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  db::AppFolders folders{dir / "app", dir / "app", dir / "res"};
  auto opened = db::init_db(folders);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    std::exit(1);
  }
  out.pool = *opened;
  if (!cached) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!fill(out.pool)) {
      std::fprintf(stderr, "filling the database failed\n");
      std::exit(1);
    }
    out.fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.fresh = true;
    std::ofstream(done) << name << "\n";
  }
  std::printf("database: %s (%s)\n", dir.c_str(), cached ? "cached" : "built in this run");
  return out;
}

}  // namespace zembra::bench
