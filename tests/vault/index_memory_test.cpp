// The memory of folder indexing: what the extraction threads needed for large files goes back to the
// system when the run ends, with the program's own heap settings.
#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "platform/heap.h"
#include "platform/sysinfo.h"
#include "support/test_env.h"
#include "vault/index_folder.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

class IndexFolderMemory : public test::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::tune_heap());
    pool = open();
  }
  void TearDown() override { pool.close(); }

  db::DbPool pool;
  test::TempDir files;
};

// Eight files of 20 MB of blank text on eight threads: each thread's arena held the file and its text
// (40 MB), under the heap's trim threshold, and kept it after the run, 320 MB in all. The files have no
// text to store, so the run spends its time on the files alone.
TEST_F(IndexFolderMemory, TheWorkersMemoryIsGivenBackWhenTheRunEnds) {
  constexpr int kFiles = 8;
  const fs::path dir = files / "vault";
  // Of different lengths: different content, so every one is extracted.
  for (int i = 0; i < kFiles; ++i)
    test::write_file(dir / ("blank" + std::to_string(i) + ".txt"), std::string((20u << 20) + i, ' '));
  const std::uint64_t before = platform::sysinfo::resident_bytes();
  ASSERT_GT(before, 0u);
  auto report = vault::index_folder(pool, nullptr, nullptr, dir.string(), {.workers = kFiles});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->queued, 0);
  EXPECT_EQ(report->skipped, kFiles);  // "File appears to contain no extractable text"
  const std::uint64_t after = platform::sysinfo::resident_bytes();
  EXPECT_LT(after, before + (150u << 20)) << "resident before " << (before >> 20) << " MB, after " << (after >> 20)
                                          << " MB";
}

}  // namespace
}  // namespace zembra
