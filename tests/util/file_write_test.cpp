// Whole-file writes through a temporary file and a rename: the new content replaces the old one whole,
// the file is private, and a failure leaves neither a changed file nor a temporary one behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/file_copy.h"

namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesWholeLeavesNothingBesideAndFailsCleanly) {
  zembra::test::TempDir dir;
  const fs::path target = dir.path() / "marker";
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync);
    zembra::test::write_file(target, "an older and much longer content");
    ASSERT_TRUE(zembra::util::write_file_atomic(target, "new", sync));
    EXPECT_EQ(zembra::test::read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  auto missing = zembra::util::write_file_atomic(dir.path() / "no-such-folder" / "marker", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}
