// The offline queue replayed when a master appears: the heartbeat's recovery and the discovery flush, with a
// real database, the real queue and a loopback stand-in master.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/db_fixture.h"
#include "network/heartbeat.h"
#include "network/queue_flush.h"
#include "node/node_identity.h"
#include "offline_queue/offline_queue.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/channel_peer.h"
#include "support/stub_server.h"

namespace zembra::offline_queue {
namespace {

using namespace std::chrono_literals;
constexpr const char* kReplay = "/api/v1/sync/replay";
constexpr const char* kOrg = "0c9a2f4e-3b1d-4e6f-8a7b-9c0d1e2f3a4b";

class MasterFlushTest : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(enqueue(pool_, "vault_index", R"({"doc":1})"));
    ASSERT_TRUE(enqueue(pool_, "chat_write", R"({"msg":2})"));
  }
  std::int64_t depth() { return pool_.query_value("SELECT COUNT(*) FROM offline_queue")->value().as_int(); }
  std::vector<std::string> replayed_ops() {
    std::vector<std::string> out;
    for (const auto& r : master_.requests())
      if (r.path == kReplay) out.push_back(nlohmann::json::parse(r.body)["operation"].get<std::string>());
    return out;
  }
  // This organisation's peer map with one peer at `address`.
  void add_peer(const std::string& address) {
    auto peers = state_.peers->get();
    peers["node-m"] = records::SyncPeer{.node_id = "node-m", .org_id = "org", .host_addr = address, .port = 47321};
    state_.peers->set(std::move(peers));
  }
  std::function<void(const std::string&)> hook(std::chrono::nanoseconds pace = network::kDiscoveryFlushPace) {
    return network::discovery_flush_hook(
        {.events = &sink_, .flush = discovery_flush(pool_, access_), .is_peer = access_.is_peer, .pace = pace});
  }

  db::DbPool pool_;
  test::StubServer master_;                         // the master's HTTP service
  test::ChannelFront front_{master_.port(), kOrg};  // ... behind the organisation's channel
  platform::RecordingEventSink sink_;
  peer_sync::PeerSyncState state_;
  MasterAccess access_{
      .credentials = [] { return network::channel::credentials_for(kOrg); },
      .is_peer = [peers = state_.peers](const std::string& a) { return network::has_peer_at(peers->get(), a); }};
};

TEST_F(MasterFlushTest, RecoveredMasterReceivesTheQueuedRows) {
  master_.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 200}});
  master_.on("POST", kReplay, {.status = 200});
  auto services = std::make_shared<network::SharedServiceMap>();
  // A master of this organisation: its record carries the organisation's tag.
  network::set_own_tag(*services, [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); });
  network::DiscoveredService m;
  m.fullname = "zembra-master._zembra._tcp.local.";
  m.txt = {{"version", "2.0.0"}, {"type", "master"}, {"tag", "0123456789abcdef0123456789abcdef"}};
  m.addresses = {"127.0.0.1"};
  m.port = front_.port();
  services->map[m.fullname] = m;
  add_peer("127.0.0.1");
  network::Heartbeat hb({.events = &sink_, .services = services, .flush = heartbeat_flush(pool_, access_),
                         .credentials = access_.credentials, .request_timeout = 2s});
  auto check = [&] { asio::co_spawn(platform::shared_runtime().executor(), hb.check(), asio::use_future).get(); };
  for (int i = 0; i < 3; ++i) check();
  EXPECT_TRUE(replayed_ops().empty());
  EXPECT_EQ(sink_.count("MASTER_UNREACHABLE"), 1u);
  check();
  EXPECT_EQ(replayed_ops(), (std::vector<std::string>{R"({"doc":1})", R"({"msg":2})"}));
  EXPECT_EQ(depth(), 0);
  ASSERT_EQ(sink_.count("SYNC_RESTORED"), 1u);
  auto payload = sink_.payloads("SYNC_RESTORED")[0];
  EXPECT_EQ(payload["replayed"], 2);
  EXPECT_EQ(payload["master_url"], front_.url());
}

// A master is resolved again at each announcement and each answer: its flushes are paced, one per master
// per pace, and a resolution inside the pace starts nothing.
TEST_F(MasterFlushTest, DiscoveredPeerMasterGetsTheQueueOncePerPace) {
  master_.on("POST", kReplay, {.status = 204});
  add_peer("127.0.0.1");
  const auto pace = 400ms;
  auto on_master = hook(pace);
  (void)access_.credentials();  // the key derived before the clock runs (once per process, a fraction of a second)
  const auto started = std::chrono::steady_clock::now();
  on_master(front_.url());
  auto first = sink_.wait_for("SYNC_RESTORED", 10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->to_all);
  EXPECT_EQ(first->payload.dump(),
            R"({"discarded":0,"failed":0,"master_url":")" + front_.url() + R"(","replayed":2})");
  EXPECT_EQ(replayed_ops(), (std::vector<std::string>{R"({"doc":1})", R"({"msg":2})"}));
  // Resolved again at once, twice: no flush (the hook decides before it returns).
  {
    log::Capture logs;
    on_master(front_.url());
    on_master(front_.url());
    if (std::chrono::steady_clock::now() - started < pace) {
      EXPECT_TRUE(logs.contains("not started: one started less than"));
      EXPECT_EQ(sink_.count("SYNC_RESTORED"), 1u);
    }
  }
  // Once the pace has passed, the next resolution flushes again (three zeros).
  std::this_thread::sleep_until(started + pace + 50ms);
  on_master(front_.url());
  auto again = sink_.wait_for("SYNC_RESTORED", 10s, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload.dump(), R"({"discarded":0,"failed":0,"master_url":")" + front_.url() + R"(","replayed":0})");
  EXPECT_EQ(master_.count(kReplay), 2u);
}

// A master record at a known peer's address whose port is closed, announced again and again: the queue
// loses no row and no row's retry count moves.
TEST_F(MasterFlushTest, MasterAtAPeersAddressWithAClosedPortTakesNothingAway) {
  add_peer("127.0.0.1");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(platform::shared_runtime().executor(),
                   network::flush_queue_to_master(&sink_, discovery_flush(pool_, access_), "http://127.0.0.1:1"),
                   asio::use_future)
        .get();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mDNS] offline-queue flush failed: master 127.0.0.1 not reached, nothing replayed: connect"),
            std::string::npos)
      << err;
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(pool_.query_value("SELECT MAX(retry_count) FROM offline_queue")->value().as_int(), 0);
  EXPECT_EQ(sink_.count("SYNC_RESTORED"), 0u);
}

TEST_F(MasterFlushTest, MasterThatIsNoPeerGetsNothing) {
  master_.on("POST", kReplay, {.status = 204});
  add_peer("127.0.0.2");  // a peer, but elsewhere
  testing::internal::CaptureStderr();
  hook()(front_.url());
  hook()("http://[::1]:" + std::to_string(master_.port()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mDNS] offline-queue flush skipped: 127.0.0.1 is not a peer of this organisation\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[mDNS] offline-queue flush skipped: ::1 is not a peer of this organisation\n"), std::string::npos)
      << err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(master_.count(kReplay), 0u);
  EXPECT_EQ(sink_.count("SYNC_RESTORED"), 0u);
  EXPECT_EQ(depth(), 2);

  // Only another device's own entry counts: this node's entry is no peer.
  peer_sync::PeerSyncState self_only;
  self_only.peers->set({{"me", records::SyncPeer{.node_id = "me", .host_addr = "127.0.0.1", .is_self = true}}});
  EXPECT_FALSE(network::has_peer_at(self_only.peers->get(), "127.0.0.1"));
}

TEST_F(MasterFlushTest, FailedFlushIsPrintedAndSendsNoEvent) {
  add_peer("127.0.0.1");
  ASSERT_TRUE(pool_.execute("DROP TABLE offline_queue"));
  testing::internal::CaptureStderr();
  asio::co_spawn(platform::shared_runtime().executor(),
                 network::flush_queue_to_master(&sink_, discovery_flush(pool_, access_), front_.url()), asio::use_future)
      .get();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mDNS] offline-queue flush failed: no such table: offline_queue\n"), std::string::npos) << err;
  EXPECT_EQ(sink_.count("SYNC_RESTORED"), 0u);
}

TEST_F(MasterFlushTest, DiscoveryFlushGivesWayToARunningOne) {
  master_.on("POST", kReplay, {.status = 200, .delay = 300ms});
  add_peer("127.0.0.1");
  auto running = std::async(std::launch::async, [this] { return flush_queue(pool_, front_.url(), access_); });
  ASSERT_TRUE(master_.wait_for(kReplay, 5s));
  asio::co_spawn(platform::shared_runtime().executor(),
                 network::flush_queue_to_master(&sink_, discovery_flush(pool_, access_), front_.url()), asio::use_future)
      .get();
  EXPECT_EQ(running.get().value().replayed, 2u);
  EXPECT_EQ(sink_.count("SYNC_RESTORED"), 0u) << "the discovery flush did not run";
  EXPECT_EQ(master_.count(kReplay), 2u) << "each row once";
}

TEST(MasterUrlAddress, OfEveryForm) {
  EXPECT_EQ(network::master_url_address("http://10.0.0.5:3002"), "10.0.0.5");
  EXPECT_EQ(network::master_url_address("http://[fe80::1%eth0]:3002"), "fe80::1%eth0");
  EXPECT_EQ(network::master_url_address("http://127.0.0.3:80"), "127.0.0.3");
}

}  // namespace
}  // namespace zembra::offline_queue
