#pragma once
// A benchmark's own database folder: a new temporary folder laid out as db::init_db expects and removed
// with the object, with an in-memory credential store so the database key never reaches the user's store.
// Also what several plain benchmark programs share: random unit vectors and the median timing.
//
//   bench::BenchFolder f;
//   auto pool = bench::open_db(f);   // "open failed: ..." printed when it cannot be opened
//   if (!pool) return 1;
//   double ms = bench::median_ms(15, [&] { ...one run... });
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/credential_store.h"

namespace zembra::bench {

struct BenchFolder {
  BenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zembra-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folders.app_data_dir = root / "data";
    folders.local_app_data_dir = folders.app_data_dir;
    folders.resource_dir = root / "res";
    platform::set_credential_store(platform::make_in_memory_credential_store());
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  std::filesystem::path root;
  db::AppFolders folders;
};

// The database of `folders`, created and migrated on first use; the failure is printed as "open failed: ...".
inline Result<db::DbPool> open_db(const db::AppFolders& folders) {
  auto pool = db::init_db(folders);
  if (!pool) std::fprintf(stderr, "open failed: %s\n", pool.error().message.c_str());
  return pool;
}
inline Result<db::DbPool> open_db(const BenchFolder& f) { return open_db(f.folders); }

// A vector of 384 floats of unit length in a random direction (normal draws, then normalised).
inline std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(384);
  float norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// Median of `runs` timings of `f`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace zembra::bench
