// The cost of a log call to its caller: a record that the filter drops, and one that is queued for
// the writer thread (the formatting and the file write happen on that thread, not in the caller).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "platform/log.h"
#include "ratio.h"

namespace {

std::filesystem::path g_dir;

void install_sink() {
  static std::once_flag once;
  static zembra::log::Guard guard;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/zembra-bench-log-XXXXXX";
    g_dir = ::mkdtemp(tmpl);
    auto g = zembra::log::init({.dir = g_dir, .filter = "info,ort=warn"});
    if (g) guard = std::move(*g);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
  });
}

void BM_LogFilteredOut(benchmark::State& state) {
  install_sink();
  int i = 0;
  for (auto _ : state) zembra::log::debug("db", "[DB] not written {}", ++i);
}
BENCHMARK(BM_LogFilteredOut)->Threads(1)->Threads(4);

void BM_LogQueued(benchmark::State& state) {
  install_sink();
  const auto dropped_before = zembra::log::dropped_count();
  int i = 0;
  for (auto _ : state) zembra::log::info("vault", "[vault] indexed {} of {}", ++i, 1000);
  if (state.thread_index() == 0) {
    zembra::log::flush();
    state.counters["dropped"] = static_cast<double>(zembra::log::dropped_count() - dropped_before);
  }
}
BENCHMARK(BM_LogQueued)->Threads(1)->Threads(4);

void BM_LogQueuedWithFieldsInSpan(benchmark::State& state) {
  install_sink();
  zembra::log::Span span("index_folder", {{"folder", "/home/me/docs"}});
  int i = 0;
  for (auto _ : state)
    zembra::log::write(zembra::log::Level::Info, "vault", "[vault] chunk", {{"n", ++i}, {"ok", true}});
  zembra::log::flush();
}
BENCHMARK(BM_LogQueuedWithFieldsInSpan);

}  // namespace

// No baseline of its own: the figures are the times above.
ZEMBRA_BENCH_MAIN_WITH_RATIOS();
