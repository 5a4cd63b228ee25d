// A push to one peer: its mark and last_sync_at, against stand-in peers on loopback, on a real migrated
// database with the replication extension.
#include <gmock/gmock.h>

#include <future>

#include "db/db_fixture.h"
#include "peer_sync/push.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "sync_exchange/exchange_support.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StandInPeer;

const std::string kOrg = "org-1";

class PeerPush : public test::DbTest {
 protected:
  PeerPush() {
    EXPECT_TRUE(pool_.execute("SELECT crsql_as_crr('documents')"));
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/a', 'a', 'h1')"));
  }
  peer_sync::PushTarget target(std::uint16_t port) {
    return {"peer-1", "127.0.0.1", port, kOrg, "me", pool_, state_.last_sync_at};
  }
  std::optional<std::int64_t> mark_row() {
    auto v = pool_.query_value("SELECT seq FROM sync_vector_clock WHERE table_name = '__db_version__' AND node_id = 'peer-1'");
    return v && *v ? std::optional((*v)->as_int()) : std::nullopt;
  }
  std::int64_t version() { return (*pool_.query_value("SELECT crsql_db_version()"))->as_int(); }

  db::DbPool pool_ = open();
  peer_sync::PeerSyncState state_;
};

auto answer_ok(std::chrono::milliseconds delay = 0ms) {
  return [delay](test::ChannelConn& s) {
    StandInPeer::read_one(s);
    std::this_thread::sleep_for(delay);
    s.write(test::frame(R"({"ok":true,"applied":1})"));
  };
}

TEST_F(PeerPush, AnAcceptedPushMovesTheMarkAndTheSyncTime) {
  StandInPeer peer(kOrg, answer_ok());
  log::Capture cap;
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(mark_row(), version());
  EXPECT_TRUE(state_.last_sync_at->get().has_value());
  EXPECT_TRUE(cap.contains(fmt::format("[peer_sync] Sync complete with peer-1, db_version={}", version())));
  // Nothing new: no connection, the mark is written again with the same value.
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(mark_row(), version());
}

TEST_F(PeerPush, AFailedPushLeavesMarkAndSyncTime) {
  StandInPeer peer(kOrg, [](test::ChannelConn& s) { StandInPeer::read_one(s); });
  log::Capture cap;
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(mark_row(), std::nullopt);
  EXPECT_FALSE(state_.last_sync_at->get().has_value());
  EXPECT_TRUE(cap.contains("[peer_sync] Push to peer-1 failed: read frame len: early eof"));
}

TEST_F(PeerPush, OnePushPerPeerAtATime) {
  StandInPeer peer(kOrg, answer_ok(500ms));
  log::Capture cap;
  auto first = asio::co_spawn(platform::shared_runtime().executor(), peer_sync::push_changes_to_peer(target(peer.port())),
                              asio::use_future);
  for (int i = 0; i < 200 && peer.connections == 0; ++i) std::this_thread::sleep_for(5ms);
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));  // returns at once
  EXPECT_TRUE(cap.contains("[peer_sync] Push to peer-1 already running — not starting another"));
  first.get();
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(mark_row(), version());
}

}  // namespace
}  // namespace zembra
