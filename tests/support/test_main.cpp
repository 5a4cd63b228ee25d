// The main of every test program: GoogleTest's own, plus an orderly end of the program's shared runtime
// once the tests ran. Tests leave detached work behind (a turn's trace and audit writes, a memory job);
// ending the runtime lets running work finish and stops the rest before exit tears down static objects
// and libraries under it (OpenSSL's tables, for one, vanish while a database page is being decrypted).
#include <gtest/gtest.h>

#include "platform/runtime.h"

namespace {

class RuntimeEnd : public ::testing::Environment {
 public:
  void TearDown() override { zembra::platform::shared_runtime().shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RuntimeEnd);
  return RUN_ALL_TESTS();
}
