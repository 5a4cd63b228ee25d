// The main of every test program: GoogleTest's own, plus the program's own orderly end once the tests ran:
// its background threads (the sync service an unlock started, for one) are stopped and joined, then the
// shared runtime ends. Tests leave work behind (a turn's trace and audit writes, a memory job, a sync
// service); ending it lets running work finish and stops the rest before exit tears down static objects
// and libraries under it (OpenSSL's tables, for one, vanish while a database page is being decrypted or a
// key derived).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/background.h"
#include "platform/runtime.h"
#include "support/program_env.h"

namespace {

class RuntimeEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& background = zembra::platform::background();
    background.stop();
    for (const auto& name : background.join(std::chrono::seconds(60)))
      std::fprintf(stderr, "[test main] background work still running at the end: %s\n", name.c_str());
    zembra::platform::shared_runtime().shutdown();
  }
};

// The loopback ports a test was given are its own until it ends.
class PortRelease : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override { zembra::test::release_loopback_ports(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RuntimeEnd);
  ::testing::UnitTest::GetInstance()->listeners().Append(new PortRelease);
  return RUN_ALL_TESTS();
}
