// The vault page's commands through the real headless program: statistics on a fresh home, the demo
// vaults, folder counts and list, removal, clear-all, and the folder picker without a window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::Program;

// Indexing the demo vaults may take long on a loaded machine.
constexpr auto kCallLimit = 60s;

TEST(VaultPageThroughTheProgram, StatisticsDemoVaultsFoldersRemovalClearAll) {
  // The statistics below start from zero only because the program gets an empty home of its own.
  test::TempDir home;
  Program program({.home = home.path()});
  test::BridgeClient b(program, kCallLimit);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  auto [s0, stats0] = b.call("vault_get_stats");
  ASSERT_EQ(s0, 200) << stats0;
  // The reply is compared as text: nlohmann::json keeps object keys sorted, so the dump is
  // alphabetical whatever order the program wrote.
  EXPECT_EQ(stats0.dump(), R"({"indexed_count":0,"total_chunks":0,"total_documents":0,"total_size_bytes":0,"vec_available":true})");

  std::int64_t queued = 0;
  std::vector<std::string> folders;
  // The mixed spellings check that the industry name is matched without regard to case.
  for (const char* industry : {"legal", "Engineering", "HEALTHCARE"}) {
    auto [s, report] = b.call("vault_index_demo", {{"industry", industry}}, 120s);
    ASSERT_EQ(s, 200) << report;
    EXPECT_GE(report["queued"].get<std::int64_t>(), 3) << industry;
    // The sum is the yardstick for the later totals, so each queued file has to be one document by
    // the time the call returns.
    queued += report["queued"].get<std::int64_t>();
  }
  auto [s1, stats] = b.call("vault_get_stats");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(stats["total_documents"], queued);
  EXPECT_GT(stats["total_chunks"].get<std::int64_t>(), 0);

  auto [s2, counts] = b.call("vault_folder_counts");
  ASSERT_EQ(s2, 200);
  ASSERT_EQ(counts.size(), 3u) << counts;
  std::int64_t sum = 0;
  std::string legal;
  // The keys are full paths that depend on the temporary home, so the legal folder is found by its
  // ending.
  for (auto& [folder, n] : counts.items()) {
    sum += n.get<std::int64_t>();
    if (folder.ends_with("/demo_vault/legal")) legal = folder;
  }
  EXPECT_EQ(sum, queued);
  ASSERT_FALSE(legal.empty()) << counts;

  auto [s3, list] = b.call("vault_list_folders");
  ASSERT_EQ(s3, 200);
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));

  auto [s4, removed] = b.call("vault_remove_folder", {{"folder", legal}});
  ASSERT_EQ(s4, 200) << removed;
  // Removal answers with the folder's own document count, and the total then falls by the same
  // number.
  EXPECT_EQ(removed, counts[legal]);
  EXPECT_EQ(b.call("vault_list_folders").second.size(), 2u);
  EXPECT_EQ(b.call("vault_get_stats").second["total_documents"], queued - counts[legal].get<std::int64_t>());

  auto [s5, cleared] = b.call("vault_clear_all");
  ASSERT_EQ(s5, 200);
  // Only what the removal left is counted here, not the original total.
  EXPECT_EQ(cleared, queued - counts[legal].get<std::int64_t>());
  EXPECT_EQ(b.call("vault_get_stats").second["total_documents"], 0);
  EXPECT_EQ(b.call("vault_list_folders").second, nlohmann::json::array());

  // No ZEMBRA_TEST_PICK_FOLDER is set here, so the picker fails with 400; an empty setting would
  // give 200 and null.
  auto [s6, picked] = b.call("pick_vault_folder");
  EXPECT_EQ(s6, 400);
  EXPECT_EQ(picked, "dialogs need the program's window; there is none in headless mode");
}

}  // namespace
}  // namespace zembra
