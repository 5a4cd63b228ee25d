#pragma once
// The smoke run: with ZEMBRA_BENCH_SMOKE=1 a benchmark program runs once on a tiny size (seconds, not
// minutes), so the test suite sees every benchmark still build, run and print its figures. The figures of
// a smoke run mean nothing; only a full run measures.
//
//   constexpr int kFull = 100'000;
//   const int documents = bench::sized(kFull, 500);
#include <cstdlib>
#include <string_view>

namespace zembra::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("ZEMBRA_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

// `full` in a measuring run, `tiny` in a smoke run.
template <class T>
T sized(T full, T tiny) {
  return smoke() ? tiny : full;
}

}  // namespace zembra::bench
