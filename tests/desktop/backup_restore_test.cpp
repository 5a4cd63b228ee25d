// Backup and restore through the bridge of the real program, across a restart on the same home folder:
// the restored (older) data is what the next start opens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"

namespace {

using zembra::test::BridgeClient;
using zembra::test::Program;

TEST(BackupRestoreThroughTheProgram, OlderBackupIsWhatTheNextStartOpens) {
  zembra::test::TempDir home;
  // Each start gets a closed model-server port of its own from the harness.
  const zembra::test::ProgramOptions options{.home = home.path()};
  std::string archive;
  {
    Program first(options);
    BridgeClient b(first);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    ASSERT_EQ(b.call("config_set", {{"key", "marker"}, {"value", "before-backup"}}).first, 200);

    auto [status, path] = b.call("perform_automated_backup", {{"target", "Local"}});
    ASSERT_EQ(status, 200) << path;
    archive = path.get<std::string>();
    const auto backups = home.path() / ".local/share/com.zembra.desktop/backups";
    EXPECT_EQ(std::filesystem::path(archive).parent_path(), backups);

    // A target the bridge refuses writes no archive.
    auto [bad_status, bad] = b.call("perform_automated_backup", {{"target", "Network"}});
    EXPECT_EQ(bad_status, 400);
    EXPECT_EQ(bad, "invalid args `target` for command `perform_automated_backup`: invalid type: unit variant, "
                   "expected newtype variant");
    auto [list_status, list] = b.call("list_backups", nlohmann::json::object());
    ASSERT_EQ(list_status, 200);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], archive);
    EXPECT_EQ(list[0]["filename"], std::filesystem::path(archive).filename().string());

    ASSERT_EQ(b.call("config_set", {{"key", "marker"}, {"value", "after-backup"}}).first, 200);
    auto [restore_status, reply] = b.call("restore_from_path", {{"path", archive}});
    ASSERT_EQ(restore_status, 200) << reply;
    EXPECT_EQ(reply, "Vault restored from " + archive + "\nThe restore takes effect at the next start of ZEMBRA OS.");
    // The running program keeps its open database until it ends.
    EXPECT_EQ(b.call("config_get", {{"key", "marker"}}).second, "after-backup");
  }
  Program second(options);
  BridgeClient b(second);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  EXPECT_EQ(b.call("config_get", {{"key", "marker"}}).second, "before-backup");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/com.zembra.desktop/zembra.db.restore"));
}

}  // namespace
