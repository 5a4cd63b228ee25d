// The connector commands through the real headless program and its bridge, and the start-up recovery of a
// connector left SYNCING, seen across a restart on the same home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/program_database.h"

namespace zembra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kPassword = "hunter2-bridge-secret";

std::string program_log(const fs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("zembra.log")) out += test::read_file(it->path());
  return out;
}

json nas(const std::string& id) {
  return {{"params",
           {{"id", id},
            {"connector_type", "nas_smb"},
            {"display_name", "Office share"},
            {"credentials_json", json{{"host", "nas"}, {"share", "docs"}, {"username", "me"}, {"password", kPassword}}.dump()},
            {"root_path", "//nas/docs"}}}};
}

TEST(ConnectorsThroughTheBridge, RegistryCommandsSyncNowAndRecoveryAfterARestart) {
  test::TempDir home;
  // c0 waits from before the start: the start-up recovery runs it (a connector made while the program
  // runs may be picked up by that task too, so the counts below use c0).
  {
    test::ProgramDatabase files(home.path());
    auto pool = files.open();
    ASSERT_TRUE(pool.execute("INSERT INTO connectors (id, connector_type, display_name, root_path) "
                             "VALUES ('c0', 'nas_smb', 'Archive', '//nas/archive')"));
    pool.close();
  }
  {
    test::Program p({.home = home.path()});
    test::BridgeClient b(p, std::chrono::seconds(30));
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    json c0;
    ASSERT_TRUE(test::eventually(
        [&] {
          c0 = b.ok("connector_get", {{"id", "c0"}});
          return c0.is_object() && c0["retry_count"] == 1;
        },
        std::chrono::seconds(30)))
        << c0.dump();
    EXPECT_EQ(c0["last_sync_error"], "NOT_IMPLEMENTED: nas_smb connector");

    auto [status, created] = b.send("connector_create", nas("c1"));
    ASSERT_EQ(status, 200) << created;
    std::vector<std::string> keys;
    const auto reply = nlohmann::ordered_json::parse(created);
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "connector_type", "display_name", "credentials_json", "root_path",
                                              "sync_status", "last_full_sync_at", "last_sync_error", "retry_count",
                                              "next_retry_at", "created_at", "updated_at"}));
    EXPECT_EQ(reply["sync_status"], "PENDING");
    EXPECT_EQ(json::parse(reply["credentials_json"].get<std::string>())["password"], "********");

    EXPECT_EQ(b.refused("connector_create", {{"params", {{"id", "x"}, {"connector_type", "GDRIVE"},
                                                         {"display_name", "d"}, {"root_path", "root"}}}}),
              "Unknown connector_type: GDRIVE");
    EXPECT_EQ(b.refused("connector_create", nas("c1")), "UNIQUE constraint failed: connectors.id");
    EXPECT_EQ(b.ok("connector_get", {{"id", "ghost"}}), nullptr);
    EXPECT_EQ(b.ok("connector_get", {{"id", "c1"}})["display_name"], "Office share");
    EXPECT_EQ(b.ok("connector_list").size(), 2u);
    EXPECT_EQ(b.ok("connector_list_due_retry"), json::array());
    EXPECT_EQ(b.send("connector_reset", {{"id", "ghost"}}).second, R"({"id":"ghost","sync_status":"PENDING"})");

    // The NAS kind is not built yet: the run fails transiently and says so.
    EXPECT_EQ(b.refused("connector_sync_now", {{"id", "ghost"}}), "Connector ghost not found");
    EXPECT_EQ(b.call("connector_sync_now").first, 400);
    EXPECT_EQ(b.ok("connector_sync_now", {{"id", "c0"}}), "INCOMPLETE");
    const json after = b.ok("connector_get", {{"id", "c0"}});
    EXPECT_EQ(after["sync_status"], "INCOMPLETE");
    EXPECT_EQ(after["last_sync_error"], "NOT_IMPLEMENTED: nas_smb connector");
    EXPECT_EQ(after["retry_count"], 2);
    EXPECT_EQ(b.ok("connector_list_due_retry"), json::array());  // due in five minutes

    for (const char* command : {"connector_list", "connector_list_due_retry"})
      EXPECT_EQ(b.send(command).second.find(kPassword), std::string::npos) << command;
    EXPECT_EQ(b.ok("connector_sync_now", {{"id", "c1"}}).is_string(), true);  // the run's word, whoever ran first
    EXPECT_EQ(b.send("connector_get", {{"id", "c1"}}).second.find(kPassword), std::string::npos);

    ASSERT_TRUE(b.ok("connector_create", nas("gone")).is_object());
    EXPECT_EQ(b.ok("connector_delete", {{"id", "gone"}}), true);
    EXPECT_EQ(b.ok("connector_delete", {{"id", "gone"}}), false);
  }
  EXPECT_EQ(program_log(home.path()).find(kPassword), std::string::npos);

  // Between the runs, the row as a crash would leave it.
  {
    test::ProgramDatabase files(home.path());
    auto pool = files.open();
    ASSERT_TRUE(pool.execute("UPDATE connectors SET sync_status = 'SYNCING' WHERE id = 'c0'"));
    pool.close();
  }
  test::Program again({.home = home.path()});
  test::BridgeClient b(again, std::chrono::seconds(30));
  ASSERT_FALSE(b.base.empty());
  json row;
  // Repaired (one retry more), then run at once (one more, ending INCOMPLETE again).
  ASSERT_TRUE(test::eventually(
      [&] {
        row = b.ok("connector_get", {{"id", "c0"}});
        return row.is_object() && row["retry_count"] == 4;
      },
      std::chrono::seconds(30)))
      << row.dump();
  EXPECT_EQ(row["sync_status"], "INCOMPLETE");
  EXPECT_EQ(row["last_sync_error"], "NOT_IMPLEMENTED: nas_smb connector");
  std::string log;
  EXPECT_TRUE(test::eventually(
      [&] {
        log = program_log(home.path());
        return log.find("Transient error for c0 (retry 3") != std::string::npos;
      },
      std::chrono::seconds(10)));
  const auto recovered = log.find("[connector_sync] Recovering stale SYNCING connector c0 on startup");
  const auto ran = log.find("[connector_sync] Transient error for c0 (retry 3 → +3600s): NOT_IMPLEMENTED");
  EXPECT_NE(recovered, std::string::npos);
  EXPECT_NE(ran, std::string::npos);
  EXPECT_LT(recovered, ran);
}

}  // namespace
}  // namespace zembra
