/*
 * Reruns the current test in a child copy of the test program that has its own network namespace,
 * and turns the child's exit status into this test's result. An environment variable set for the
 * child tells it that it is already inside, so it runs the test body and does not start another
 * child.
 */
#include "support/netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/program_env.h"

namespace zembra::test {

namespace {
constexpr const char* kMarker = "ZEMBRA_PRIVATE_NETNS";
}

bool in_private_netns() { return std::getenv(kMarker) != nullptr; }

void rerun_in_private_netns(const std::vector<std::string>& extra_addresses) {
  const int seconds = 400 * kSanitizerSlowdown;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0 || std::system("command -v ip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private network namespace can be made here (needs unshare -n and ip)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Resolved here because under the child's env command /proc/self/exe would name env itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A new namespace starts with lo down. The steps are joined with &&, so a failed one keeps the
  // test from starting and counts as a failure.
  std::string setup = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";
  for (const auto& a : extra_addresses) setup += " && ip addr add " + a + "/8 dev lo";
  // The addresses and names are the test's own constants; the program path is quoted.
  const std::string command = "timeout --kill-after=5 " + std::to_string(seconds) + " unshare -n sh -c '" + setup +
                              " && exec env " + kMarker + "=1 ZEMBRA_TEST_NETNS=1 \"$0\" --gtest_filter=\"$1\"' '" +
                              self + "' '" + filter + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << filter << " failed in its private network namespace (status " << status << ")";
}

}  // namespace zembra::test
