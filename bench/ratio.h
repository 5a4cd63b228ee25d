#pragma once
// A benchmark program's main that runs the registered benchmarks as usual and then prints, as its last
// lines, how each measured subject compares with the baseline that ran beside it in the same run:
//
//   ratio BM_ServiceEmbed128 / BM_EmbedText128 (embedding service vs direct call): 1.07
//
// Each figure is the subject's mean real time per iteration over the baseline's (the mean of the
// repetitions when there are several); lower is better, 1.00 means no cost added. These machines are
// shared and noisy: only such ratios compare across runs.
//
//   ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_Subject", "BM_Baseline", "what is compared"});
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "smoke.h"

namespace zembra::bench {

struct Ratio {
  std::string subject;   // a benchmark's name as reported ("BM_X", "BM_X/128", "BM_X/real_time")
  std::string baseline;
  std::string label;
};

// Keeps each benchmark's mean time per iteration (seconds) while the console reporter prints as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) failed_ = true;
      if (r.error_occurred || r.iterations <= 0) continue;
      const double per_iteration = r.real_accumulated_time / static_cast<double>(r.iterations);
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "mean") means_[name] = per_iteration;
      } else {
        auto& s = sums_[name];
        s.first += per_iteration;
        s.second += 1;
      }
    }
  }

  // The figure for `name`: the "mean" aggregate when reported, else the mean over its repetitions.
  // A name without its "/real_time" (or other) suffix matches the first reported run that starts with it.
  std::optional<double> seconds(const std::string& name) const {
    auto match = [&](const std::string& reported) {
      return reported == name || reported.rfind(name + "/", 0) == 0;
    };
    for (const auto& [reported, v] : means_)
      if (match(reported)) return v;
    for (const auto& [reported, s] : sums_)
      if (match(reported) && s.second > 0) return s.first / s.second;
    return std::nullopt;
  }

  // Whether a benchmark ended with an error (SkipWithError).
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
  std::map<std::string, double> means_;
  std::map<std::string, std::pair<double, int>> sums_;
};

// In a smoke run each benchmark without a fixed iteration count runs for a few milliseconds only (an
// argument given on the command line still wins).
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  std::vector<char*> args(argv, argv + argc);
  static char smoke_min_time[] = "--benchmark_min_time=0.005";
  if (smoke()) args.insert(args.begin() + 1, smoke_min_time);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  for (const auto& r : ratios) {
    const auto subject = reporter.seconds(r.subject), baseline = reporter.seconds(r.baseline);
    if (subject && baseline && *baseline > 0)
      std::printf("ratio %s / %s (%s): %.2f\n", r.subject.c_str(), r.baseline.c_str(), r.label.c_str(),
                  *subject / *baseline);
    else
      std::printf("ratio %s / %s (%s): not measured\n", r.subject.c_str(), r.baseline.c_str(), r.label.c_str());
  }
  // A benchmark that could not do its work fails the program.
  return reporter.failed() ? 1 : 0;
}

}  // namespace zembra::bench

#define ZEMBRA_BENCH_MAIN_WITH_RATIOS(...)                                     \
  int main(int argc, char** argv) {                                             \
    return zembra::bench::run_with_ratios(argc, argv, {__VA_ARGS__});           \
  }
