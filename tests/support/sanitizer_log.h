#pragma once
// A folder of the test's own for the sanitizers' reports of a program the test starts, so that a report
// never lands in the output under test. The sanitizer build (SANITIZE=1 ./test.sh) sets ASAN_OPTIONS,
// LSAN_OPTIONS and UBSAN_OPTIONS; env() keeps those options and adds `log_path`. In the ordinary build the
// program ignores them and no report is ever written.
//
//   test::SanitizerLog san;
//   launch.env = san.env();               // or san.export_to_process() around a fork/posix_spawn
//   ... run the program, check its output ...
//   EXPECT_EQ(san.reports(), "");
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace zembra::test {

class SanitizerLog {
 public:
  // The variables that send each sanitizer's report into the folder, the suite's options kept.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Every report written so far, each headed by its file name; empty when there is none.
  std::string reports() const;

 private:
  TempDir dir_;
};

}  // namespace zembra::test
