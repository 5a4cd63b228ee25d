// Through the real headless program: the folder the picker setting names, the open operation admitting a
// file of an indexed folder (recorded by the open setting, never started) and refusing one outside it, and
// the Drive link commands answered by the real backend service, which has no Google link in this version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/desktop_program.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Program;

// Indexing and the backend's start may take long on a loaded machine.
constexpr auto kOpenCallLimit = 60s;

TEST(LocalOpenThroughTheProgram, PickedFolderIndexedThenItsFilesOpenAndOthersAreRefused) {
  test::TempDir files;
  fs::create_directories(files / "docs");
  fs::create_directories(files / "elsewhere");
  test::write_file(files / "docs" / "plan.md", "# Plan\nThe zephyrine plan.\n");
  test::write_file(files / "elsewhere" / "private.txt", "not in the vault\n");
  const fs::path log = files / "opened.txt";
  Program program({.env = {{"ZEMBRA_TEST_PICK_FOLDER", (files / "docs").string()}, {"ZEMBRA_TEST_OPEN_LOG", log.string()}}});
  test::BridgeClient b(program, kOpenCallLimit);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  auto [s0, picked] = b.call("pick_vault_folder");
  ASSERT_EQ(s0, 200) << picked;
  EXPECT_EQ(picked, json((files / "docs").string()));
  // Before the folder is in the vault its files are refused like any other local path.
  auto [s1, early] = b.call("plugin:shell|open", {{"path", (files / "docs" / "plan.md").string()}});
  EXPECT_EQ(s1, 400) << early;
  auto [s2, report] = b.call("vault_index_folder", {{"path", picked}});
  ASSERT_EQ(s2, 200) << report;

  auto [s3, opened] = b.call("plugin:shell|open", {{"path", (files / "docs" / "plan.md").string()}});
  EXPECT_EQ(s3, 200) << opened;
  auto [s4, refused] = b.call("plugin:shell|open", {{"path", (files / "elsewhere" / "private.txt").string()}});
  EXPECT_EQ(s4, 400);
  EXPECT_TRUE(refused.get<std::string>().starts_with("open target refused: it must match the pattern")) << refused;
  auto [s5, escaped] = b.call("plugin:shell|open", {{"path", (files / "docs" / ".." / "elsewhere" / "private.txt").string()}});
  EXPECT_EQ(s5, 400) << escaped;
  auto [s6, web] = b.call("plugin:shell|open", {{"path", "https://example.com/x"}});
  EXPECT_EQ(s6, 200) << web;
  EXPECT_EQ(test::read_file(log), fs::canonical(files / "docs" / "plan.md").string() + "\nhttps://example.com/x\n");
}

TEST(LocalOpenThroughTheProgram, AnEmptyPickerSettingIsACancelledDialog) {
  Program program({.env = {{"ZEMBRA_TEST_PICK_FOLDER", ""}}});
  test::BridgeClient b(program, kOpenCallLimit);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  auto [s, picked] = b.call("pick_vault_folder");
  EXPECT_EQ(s, 200);
  EXPECT_EQ(picked, json(nullptr));
}

TEST(DriveLinkThroughTheProgram, TheRealBackendHasNoGoogleLinkInThisVersion) {
  Program program;
  test::BridgeClient b(program, kOpenCallLimit);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  // The backend starts in the background: until it answers the status is "Backend unreachable".
  std::pair<int, json> status;
  for (int i = 0; i < 600; ++i) {
    status = b.call("gdrive_connection_status");
    if (status.first == 200) break;
    ASSERT_TRUE(status.second.is_string() && status.second.get<std::string>().starts_with("Backend unreachable: "))
        << status.second;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.first, 200) << status.second;
  EXPECT_EQ(status.second.dump(), R"({"connected":false,"email":null})");
  auto [s1, connect] = b.call("gdrive_connect");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(connect, json("Google sign-in is not available in this build of ZEMBRA (no Google OAuth client is configured)."));
  auto [s2, disconnect] = b.call("gdrive_disconnect");
  EXPECT_EQ(s2, 200) << disconnect;
  EXPECT_EQ(disconnect, json(nullptr));
}

}  // namespace
}  // namespace zembra
