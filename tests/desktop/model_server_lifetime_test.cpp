// The model server the program starts lives as long as the program: killed with SIGKILL, the program takes
// its server along within seconds, and the next start spawns a new one (it never finds an orphan to keep).
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/desktop_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proc = zembra::platform::process;
using zembra::test::Program;

const fs::path kServer = zembra::test::build_dir() / "bin" / "zembra-model-server";

// The model server the program under `home` recorded, once it runs.
std::optional<pid_t> its_model_server(const fs::path& home) {
  std::optional<pid_t> pid;
  zembra::test::eventually(
      [&] {
        pid = proc::read_pid_file(home / "run" / "zembra-model-server.pid");
        return pid && proc::pid_runs_executable(*pid, kServer);
      },
      30s);
  if (pid && !proc::pid_runs_executable(*pid, kServer)) return std::nullopt;
  return pid;
}

// Ended and reaped by whoever adopted it, or at least no longer running (a zombie serves nothing).
bool gone(pid_t pid) {
  std::string stat = zembra::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ModelServerLifetime, AKilledProgramTakesItsModelServerAlong) {
  zembra::test::TempDir home;
  std::optional<pid_t> first;
  {
    Program killed({.home = home.path()});
    first = its_model_server(home.path());
    ASSERT_TRUE(first) << "the program started no model server";
    killed.child->signal(SIGKILL);
    // As long as a thread of the killed process is in a disk write: seconds on a busy disk.
    ASSERT_TRUE(killed.child->wait_for(60s)) << "the killed program did not end";
    EXPECT_TRUE(zembra::test::eventually([&] { return gone(*first); }, 30s))
        << "the model server outlived the killed program";
  }
  Program next({.home = home.path()});
  auto second = its_model_server(home.path());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  next.child->stop(10s);
  EXPECT_TRUE(zembra::test::eventually([&] { return gone(*second); }, 5s));
}

}  // namespace
