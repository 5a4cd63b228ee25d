// One vault pulse pass over 100,000 live documents whose files exist (a real encrypted database, real
// files), against a bare loop of the same metadata calls on the same paths in the same run. The pass runs
// every minute for the life of the program; target: at most 1.5x the bare loop. The last figure is the
// ratio (best of five runs each).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "pulse_controller/pulse.h"
#include "smoke.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

int main() {
  const int kDocuments = bench::sized(100'000, 500);
  const int kRuns = bench::sized(5, 1);
  char tmpl[] = "/var/tmp/zembra-bench-pulse-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::vector<std::string> paths;
  paths.reserve(kDocuments);
  for (int i = 0; i < kDocuments; ++i) {
    const fs::path dir = root / "files" / std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(dir);
    paths.push_back((dir / ("doc-" + std::to_string(i) + ".txt")).string());
    std::ofstream(paths.back()) << i;
  }

  platform::set_credential_store(platform::make_in_memory_credential_store());
  db::AppFolders folders{root / "app", root / "app", root / "res"};
  auto pool = bench::open_db(folders);
  if (!pool) return 1;
  {
    auto conn = pool->acquire();
    if (!conn || !(*conn)->exec("BEGIN")) return 1;
    // Documents this device indexed: the pulse checks only those.
    (void)(*conn)->execute("INSERT INTO config (key, value) VALUES ('node_id', 'bench-node')");
    for (int i = 0; i < kDocuments; ++i)
      (void)(*conn)->execute("INSERT INTO documents (source_path, filename, hash_blake3, size_bytes, indexed_by_node_id) "
                             "VALUES (?1, 'f', ?2, 10, 'bench-node')",
                             {paths[static_cast<std::size_t>(i)], std::to_string(i)});
    if (!(*conn)->exec("COMMIT")) return 1;
  }
  // Today's sweep is done: the passes measured are the per-minute ones.
  const unsigned today = 100;
  (void)pool->execute("INSERT INTO config (key, value) VALUES ('last_retention_sweep_day', '100')");

  double pass_best = 1e9, bare_best = 1e9;
  pulse_controller::PassOutcome outcome;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    std::size_t present = 0;
    for (const auto& p : paths) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) ++present;
    }
    bare_best = std::min(bare_best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (present != paths.size()) std::fprintf(stderr, "files missing\n");

    t0 = Clock::now();
    outcome = pulse_controller::run_pass(*pool, nullptr, today);
    pass_best = std::min(pass_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("documents: %d live, %lld counted, %u removed, swept %s\n", kDocuments,
              static_cast<long long>(outcome.doc_count), outcome.removed, outcome.swept ? "yes" : "no");
  std::printf("bare metadata loop: %.1f ms\n", bare_best * 1000);
  std::printf("pulse pass:         %.1f ms\n", pass_best * 1000);
  std::printf("ratio pulse pass/bare loop (target <= 1.5): %.3f\n", pass_best / bare_best);
  pool->close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
