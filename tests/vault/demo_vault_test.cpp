// Demo vaults: the sample folders of the build indexed on a real encrypted database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/db_fixture.h"
#include "platform/events.h"
#include "support/test_env.h"
#include "vault/index_folder.h"

namespace zembra::vault {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the events recorded by one test never reach
// another. The tests compare absolute row counts, such as exactly 3 folders, and so rely on
// `open()` giving a database without earlier rows.
class DemoVault : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }
  fs::path resources() const { return test::build_dir() / "resources"; }
  // Meant for `COUNT(*)` queries, which give one integer row even when nothing matches; both
  // unwraps depend on that.
  std::int64_t count(const std::string& sql) { return pool_.query_value(sql)->value().as_int(); }

  db::DbPool pool_;
  platform::RecordingEventSink events_;
};

TEST_F(DemoVault, EachIndustryInAnyCaseAndASecondRunQueuesNothing) {
  for (const char* industry : {"Legal", "ENGINEERING", "healthcare"}) {
    // The sink accumulates, so without this the size check below would also count the events of
    // the industries before.
    events_.clear();
    auto r = index_demo_vault(&events_, pool_, nullptr, industry, resources());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(r->queued, 3) << industry;
    EXPECT_EQ(r->skipped, 0) << industry;
    EXPECT_FALSE(r->error);
    const auto all = events_.payloads("vault-indexing");
    // One event for each queued file plus the closing one: 3 queued files make 4 events.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(r->queued) + 1);
    // Comparing the whole dumped text also catches an extra key, which a check of single fields
    // would let through.
    EXPECT_EQ(all.back().dump(), R"({"done":true,"file":null,"queued":)" + std::to_string(r->queued) + R"(,"skipped":0})")
        << "no failed list";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 3);
  // Indexed above as "Legal", yet stored under the lower-case folder name.
  const std::string legal = (resources() / "demo_vault" / "legal").string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders WHERE path = '" + legal + "'"), 1) << "the full path";
  // Taken before the repeat run, as the baseline that must not grow.
  const auto tasks = count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT'");

  auto again = index_demo_vault(&events_, pool_, nullptr, "legal", resources());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 0);
  EXPECT_GE(again->skipped, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT'"), tasks);
}

TEST_F(DemoVault, RefusedIndustriesAndMissingFolders) {
  auto r = index_demo_vault(&events_, pool_, nullptr, "Finance", resources());
  ASSERT_FALSE(r);
  // The message quotes the lower-cased name, not "Finance" as passed.
  EXPECT_EQ(r.error().message, "INVALID_INDUSTRY: 'finance' — must be legal, engineering, or healthcare");
  // An accepted industry with an empty resources folder gets past the name check and fails on the
  // missing directory.
  test::TempDir empty;
  r = index_demo_vault(&events_, pool_, nullptr, "legal", empty.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "DEMO_VAULT_NOT_FOUND: path " + (empty.path() / "demo_vault" / "legal").string() + " does not exist in resources");
  // Checked after both calls, so it covers both refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 0) << "nothing written";
  EXPECT_EQ(events_.count("vault-indexing"), 0u);
}

TEST_F(DemoVault, ASampleTheUserIndexedBeforeKeepsItsOwnPath) {
  // The user's copy of one sample file.
  const fs::path sample = resources() / "demo_vault" / "healthcare" / "formulary.json";
  // Binary mode keeps the copy byte-identical, so only its name and folder differ from the sample.
  std::ifstream in(sample, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  test::TempDir mine;
  test::write_file(mine.path() / "my-formulary.json", bytes.str());
  // The user's copy has to be indexed first, so that the demo run meets content already present.
  ASSERT_TRUE(index_folder(pool_, nullptr, nullptr, mine.path().string()));
  auto r = index_demo_vault(&events_, pool_, nullptr, "healthcare", resources());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skipped, 1);
  auto path = pool_.query_value("SELECT source_path FROM documents WHERE filename = 'my-formulary.json'");
  ASSERT_TRUE(path && *path);
  EXPECT_EQ((*path)->as_text(), (mine.path() / "my-formulary.json").string());
  // An exact match, so the row of `my-formulary.json` does not count here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE filename = 'formulary.json'"), 0);
}

}  // namespace
}  // namespace zembra::vault
