// Baseline benchmark: keeps the benchmark wiring built; subsystem benchmarks live beside it.
#include <benchmark/benchmark.h>

#include "platform/paths.h"
#include "ratio.h"

static void BM_ResolveDataFolder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zembra::platform::paths::app_data_dir());
}
BENCHMARK(BM_ResolveDataFolder);

// No baseline of its own: the figures are the times above.
ZEMBRA_BENCH_MAIN_WITH_RATIOS();
