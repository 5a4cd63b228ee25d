// The file-transfer commands and get_node_id through the program's dispatcher, with a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands.h"
#include "db/pool.h"
#include "dispatch_harness.h"
#include "network/p2p.h"
#include "node/node_identity.h"
#include "support/program_database.h"
#include "support/test_env.h"

namespace zembra::main {
namespace {

// The reply comes from PeerSyncState and not from the config table, so a node_id changed in the
// database while the program runs does not alter it.
TEST(NetworkCommands, NodeIdIsTheStartValueAndNeedsNoDatabase) {
  test::TempDir home;
  test::DispatchHarness h;
  register_all_commands(h.d());
  auto peer = std::make_shared<peer_sync::PeerSyncState>();
  {
    test::ProgramDatabase db(home.path());
    db::DbPool pool = db.open();
    // Reads or makes the id through the pool once; the commands below see it only through peer.
    peer->node_id = peer_sync::get_or_create_node_id(pool);
    h.state.manage(peer);
    h.state.manage(std::make_shared<db::DbPool>(pool));
    EXPECT_EQ(h.call("get_node_id", "{}"), nlohmann::json(peer->node_id).dump());
    EXPECT_EQ(h.call("config_set", R"({"key":"node_id","value":"changed-during-the-run"})"), "true");
    EXPECT_EQ(h.call("config_get", R"({"key":"node_id"})"), R"("changed-during-the-run")");
    EXPECT_EQ(h.call("get_node_id", "{}"), nlohmann::json(peer->node_id).dump());
  }
  // Without a database registered at all it still answers.
  test::DispatchHarness bare;
  // A second harness has its own state, so the pool registered with h is not visible here.
  register_all_commands(bare.d());
  auto only = std::make_shared<peer_sync::PeerSyncState>();
  only->node_id = "n-1";
  bare.state.manage(only);
  EXPECT_EQ(bare.call("get_node_id", "{}"), R"("n-1")");
}

TEST(NetworkCommands, OrgIdAndSyncStatusAndPeers) {
  test::TempDir home;
  test::DispatchHarness h;
  register_all_commands(h.d());
  auto peer = std::make_shared<peer_sync::PeerSyncState>();
  peer->node_id = "me";
  h.state.manage(peer);
  test::ProgramDatabase db(home.path());
  h.state.manage(std::make_shared<db::DbPool>(db.open()));
  // The organisation id is made once and then read as stored.
  const std::string org = h.call("get_org_id", "{}");
  // A UUID of 36 characters and the two quotes of the JSON string.
  EXPECT_EQ(org.size(), 38u);
  EXPECT_EQ(h.call("get_org_id", "{}"), org);
  // Equal replies show that get_org_id wrote the id to config and did not just keep it in memory.
  EXPECT_EQ(h.call("config_get", R"({"key":"org_id"})"), org);
  // Before the sync service: disabled and no peers.
  EXPECT_EQ(h.call("get_sync_status", "{}"), R"({"status":"disabled"})");
  EXPECT_EQ(h.call("get_sync_peers", "{}"), "[]");
  // The optional value is left empty here, yet the reply below carries last_sync_at 1700000000:
  // the command fills it in from the separate last_sync_at field.
  peer->status->set(records::SyncSynced{1, "me", std::nullopt});
  peer->last_sync_at->set(1700000000);
  peer->peers->set({{"p1", records::SyncPeer{"p1", "o", "p1._zembra._tcp.local.", "127.0.0.2", 47321, 5, false}}});
  EXPECT_EQ(h.call("get_sync_status", "{}"), R"({"status":"synced","node_id":"me","peer_count":1,"last_sync_at":1700000000})");
  EXPECT_EQ(h.call("get_sync_peers", "{}"),
            R"([{"node_id":"p1","org_id":"o","display_name":"p1._zembra._tcp.local.","host_addr":"127.0.0.2","port":47321,"last_seen_at":5,"is_self":false}])");
}

// One process plays both ends: the server writes into in, and the sender reads from src and
// connects over loopback.
TEST(NetworkCommands, StartServerThenSendFile) {
  test::TempDir in, src, home;
  test::write_file(src / "a.txt", "abc");
  test::DispatchHarness h;
  register_all_commands(h.d());
  h.state.manage(std::make_shared<p2p::P2pServerState>());
  // Both ends prove the organisation's key, read from the database.
  test::ProgramDatabase db(home.path());
  h.state.manage(std::make_shared<db::DbPool>(db.open()));
  // Before the server starts the address is an empty JSON string, not null or an error.
  EXPECT_EQ(h.call("p2p_server_addr", "{}"), R"("")");
  std::string started = h.call("p2p_start_server", nlohmann::json{{"destDir", in.path().string()}}.dump().c_str());
  ASSERT_TRUE(started.starts_with("\"0.0.0.0:")) << started;
  EXPECT_EQ(h.call("p2p_server_addr", "{}"), started);
  const std::string to = "127.0.0.1:" + started.substr(9, started.size() - 10);
  EXPECT_EQ(h.call("p2p_send_file", nlohmann::json{{"peerAddr", to}, {"filePath", (src / "a.txt").string()}}.dump().c_str()),
            nlohmann::json("P2P_SENT: a.txt (3 bytes) → " + to).dump());
  // The sender's reply does not guarantee that the receiver has put the file in place, so the test
  // polls for up to five seconds. If the file never appears, the comparison after the loop fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(in / "a.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::read_file(in / "a.txt"), "abc");
}

}  // namespace
}  // namespace zembra::main
