// The real program ended at random moments of its first seconds, with the embedding model present and
// every required-model pull failing (the registry is a closed port): it ends with status 0 each time
// and leaves no crash report. The moments count from the "UI:" line (the program is running by then;
// before main() a signal can only end a process the default way), so they cover setup and the start of
// every background task.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zembra::test::Program;
using zembra::test::ProgramOptions;

namespace {

std::vector<std::string> crash_reports(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& f : fs::directory_iterator(home / ".local/share/com.vovureva.app/crashes", ec))
    out.push_back(zembra::test::read_file(f.path()));
  return out;
}

// The program's own log lines of the run, for a failure message.
std::string log_tail(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (auto& f : fs::directory_iterator(home / ".local/share/com.vovureva.app/logs", ec))
    all += zembra::test::read_file(f.path());
  return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

}  // namespace

TEST(OrderlyEnd, SigtermAtRandomMomentsOfTheFirstSecondsEndsCleanly) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(0, 3000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int run = 0; run < 30; ++run) {
    const int after = moment_ms(rng);
    SCOPED_TRACE("run " + std::to_string(run) + ", SIGTERM after " + std::to_string(after) + " ms");
    Program p;
    ASSERT_TRUE(p.child);
    ASSERT_FALSE(p.ui().first.empty()) << "the program printed no UI line\n" << log_tail(p.home);
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    ASSERT_TRUE(p.child->signal(SIGTERM)) << "the program ended by itself\n" << log_tail(p.home);
    const auto limit = 30s * zembra::test::kSanitizerSlowdown;
    auto exit = p.child->wait_for(limit);
    ASSERT_TRUE(exit.has_value()) << "the program did not end within " << limit.count() << " s\n" << log_tail(p.home);
    EXPECT_EQ(exit->code, std::optional<int>(0)) << "signal " << exit->signal.value_or(0) << "\n" << log_tail(p.home);
    auto reports = crash_reports(p.home);
    EXPECT_TRUE(reports.empty()) << reports.front();
    p.child.reset();
    if (HasFailure()) break;
  }
}
