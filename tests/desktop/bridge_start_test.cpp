// The real program's bridge from its first moment: replies byte for byte as the commands write them,
// calls that arrive while setup still runs, and every managed state setup registers known to the
// dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zembra::test::Program;
using zembra::test::ProgramOptions;

namespace {

// Waits for the "UI:" line, looking every millisecond (Program::ui() looks every 50 ms).
std::pair<std::string, std::string> ui_at_once(Program& p) {
  static const std::regex re("^UI: (http://127\\.0\\.0\\.1:[0-9]+)/#bridge=([0-9a-f]{64})$");
  for (int i = 0; i < 30000; ++i) {
    {
      std::lock_guard lock(p.mu);
      std::smatch m;
      if (std::regex_match(p.ui_line, m, re)) return {m[1], m[2]};
    }
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

constexpr std::string_view kStateNotManaged = "state not managed for field";

}  // namespace

TEST(BridgeStart, RepliesAreTheTextTheCommandsWrite) {
  zembra::test::TempDir home;
  // One archive in the backups folder, with a known size and time.
  const fs::path backups = home / ".local/share/com.zembra.desktop/backups";
  fs::create_directories(backups);
  const fs::path archive = backups / "zembra_backup_20250102_030405.zmbr";
  { std::ofstream(archive, std::ios::binary) << "12345"; }
  struct utimbuf times {1735787045, 1735787045};
  ASSERT_EQ(::utime(archive.c_str(), &times), 0);

  ProgramOptions options;
  options.home = home.path();
  options.env = {{"ZEMBRA_VRAM_MB_OVERRIDE", "8192"}};
  Program p(options);
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";

  auto profile = p.ipc(base, token, "get_accel_profile");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->status, 200);
  EXPECT_EQ(profile->body,
            R"({"gpu_tier":"High","vram_mb":8192,"flash_attention":true,"speculative_decode":true,)"
            R"("quant_level":"Q4_K_M"})");

  auto status = p.ipc(base, token, "get_setup_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(std::regex_match(status->body, std::regex(R"(^\{"phase":"[a-z]+","detail":"[^"]*"\}$)")))
      << status->body;

  auto list = p.ipc(base, token, "list_backups");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, R"([{"filename":"zembra_backup_20250102_030405.zmbr","path":")" + archive.string() +
                            R"(","size_bytes":5,"created_at_secs":1735787045}])");
}

TEST(BridgeStart, ADatabaseCommandSentTheMomentTheUiLineAppearsWaitsForSetup) {
  Program p;
  auto [base, token] = ui_at_once(p);
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  auto set = p.ipc(base, token, "config_set", R"({"key":"early_key","value":"early"})", 30s);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(set->body, "true");
  auto get = p.ipc(base, token, "config_get", R"({"key":"early_key"})");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, R"("early")");
}

TEST(BridgeStart, EveryStateSetupRegistersIsKnownToTheDispatcher) {
  // Managed states no subsystem registers yet; whoever registers one removes it here.
  const std::set<std::string_view> not_registered_yet = {};
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty());

  // Every command that takes managed state, with each JSON argument of a type it refuses: the states
  // (declared before the arguments) are all looked up, and no body runs. Commands without JSON
  // arguments would run their bodies: only the read-only ones among them are called.
  const std::set<std::string_view> read_only_without_arguments = {
      "get_setup_status", "p2p_server_addr", "identity_lock", "get_node_id", "get_sync_peers",
      "get_sync_status",  "config_get_all",  "identity_has_pin"};
  std::set<std::string_view> states_seen;
  int called = 0;
  for (const auto& command : zembra::main::command_table()) {
    bool takes_state = false, has_json = false;
    nlohmann::json payload = nlohmann::json::object();
    std::vector<std::string_view> states;
    for (const auto& param : command.params) {
      if (param.kind == zembra::main::Kind::State) {
        takes_state = true;
        states.push_back(param.type);
      } else if (param.kind != zembra::main::Kind::App) {
        has_json = true;
        payload[std::string(param.key)] = nlohmann::json::object({{"refused", true}});
      }
    }
    if (!takes_state) continue;
    if (!has_json && !read_only_without_arguments.contains(command.name)) continue;
    ++called;
    auto r = p.ipc(base, token, std::string(command.name), payload.dump());
    ASSERT_TRUE(r.has_value()) << command.name << ": " << r.error().message;
    const bool not_managed = r->body.find(kStateNotManaged) != std::string::npos;
    bool expected_missing = false;
    for (auto s : states) expected_missing |= not_registered_yet.contains(s);
    if (expected_missing) {
      EXPECT_TRUE(not_managed) << command.name << ": a state listed as not registered yet is registered now";
    } else {
      EXPECT_FALSE(not_managed) << command.name << ": " << r->body;
      for (auto s : states) states_seen.insert(s);
    }
  }
  EXPECT_GT(called, 50);
  for (std::string_view s : {"SetupStatus", "DbPool", "AppState", "P2pServerState", "PeerSyncState", "ModelPullLock",
                        "SpellCorrector"})
    EXPECT_TRUE(states_seen.contains(s)) << s;

  auto addr = p.ipc(base, token, "p2p_server_addr");
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->status, 200);
  EXPECT_EQ(addr->body, R"("")");
}
