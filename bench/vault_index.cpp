// Folder indexing of a generated corpus (300 files: a third each PDF, DOCX and text; scripts/make-index-corpus.py)
// into a real encrypted database, in documents/s and MB/s, against extracting the same files alone
// (read, extract, nothing stored) in the same run, one file after the other and on one thread per core.
// Targets: indexing at most 2x the extraction on one thread, and at most 1.5x the same files extracted
// on all cores. The last figure is that ratio. The heap runs with the program's settings (tune_heap).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "db/database.h"
#include "extractor/extractor.h"
#include "platform/credential_store.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "util/utf8.h"
#include "vault/index_folder.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

int main() {
  platform::tune_heap();
  constexpr int kFiles = 300;
  char tmpl[] = "/var/tmp/zembra-bench-index-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path corpus = root / "corpus";
  // The source tree: ZEMBRA_SOURCE_DIR, else the folder above the build folder (scripts/build.sh's layout).
  const char* src = std::getenv("ZEMBRA_SOURCE_DIR");
  const fs::path source = src ? fs::path(src) : platform::paths::exe_dir().parent_path();
  const std::string script = (source / "scripts/make-index-corpus.py").string();
  if (std::system(("/usr/bin/python3 '" + script + "' '" + corpus.string() + "' " + std::to_string(kFiles)).c_str()) != 0) {
    std::fprintf(stderr, "cannot generate the corpus\n");
    return 1;
  }
  std::uintmax_t bytes = 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus)) {
    files.push_back(e.path());
    bytes += e.file_size();
  }

  auto extract_one = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto ext = utf8::to_lower(f.extension().string().substr(1));
    return extractor::extract_text(ext, data).has_value();
  };

  // Baselines: read and extract every file, nothing stored; first one file after the other, then on as
  // many threads as indexing uses, each taking the next file.
  auto t0 = Clock::now();
  std::size_t extracted = 0;
  for (const auto& f : files) extracted += extract_one(f) ? 1 : 0;
  const double extract_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  t0 = Clock::now();
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i)
      pool.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < files.size();) (void)extract_one(files[k]);
      });
  }
  const double parallel_s = std::chrono::duration<double>(Clock::now() - t0).count();

  platform::set_credential_store(platform::make_in_memory_credential_store());
  db::AppFolders folders{root / "app", root / "app", root / "res"};
  auto pool = bench::open_db(folders);
  if (!pool) return 1;
  t0 = Clock::now();
  auto report = vault::index_folder(*pool, nullptr, nullptr, corpus.string());
  const double index_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!report) {
    std::fprintf(stderr, "index failed: %s\n", report.error().message.c_str());
    return 1;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("corpus: %zu files, %.1f MB; extracted %zu\n", files.size(), mb, extracted);
  std::printf("report: %s\n", vault::serialize_index_report(*report).c_str());
  std::printf("extraction alone: %.1f docs/s, %.2f MB/s (%.2f s)\n", files.size() / extract_s, mb / extract_s, extract_s);
  std::printf("extraction on %u threads: %.1f docs/s, %.2f MB/s (%.2f s)\n", threads, files.size() / parallel_s,
              mb / parallel_s, parallel_s);
  std::printf("folder indexing:  %.1f docs/s, %.2f MB/s (%.2f s)\n", files.size() / index_s, mb / index_s, index_s);
  std::printf("ratio indexing/extraction time, one thread (target <= 2): %.3f\n", index_s / extract_s);
  std::printf("ratio indexing/extraction time, %u threads (target <= 1.5): %.3f\n", threads, index_s / parallel_s);
  pool->close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
