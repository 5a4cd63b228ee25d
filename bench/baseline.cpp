// Baseline benchmark: keeps the benchmark wiring built; subsystem benchmarks live beside it.
#include <benchmark/benchmark.h>

#include "platform/paths.h"

static void BM_ResolveDataFolder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zembra::platform::paths::app_data_dir());
}
BENCHMARK(BM_ResolveDataFolder);
