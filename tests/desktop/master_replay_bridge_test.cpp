// The offline queue replayed to a master that appears on the network, through two real headless programs of
// one organisation in a private network namespace: device A (127.0.0.2) holds two queued writes, device M
// (127.0.0.3) is its peer. A master record announced at M's address, with the port of a stand-in master
// bound there behind the organisation's channel, receives both writes in order and A's windows hear
// "SYNC_RESTORED"; a master record at an address that is no peer's receives nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "support/channel_peer.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/netns.h"
#include "support/stub_server.h"
#include "util/org_key.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::EventStream;
using zembra::test::Program;
using zembra::test::StubServer;
namespace mdns = zembra::network::mdns;

const std::string kOrg = "3c9d2e71-8b4a-4f06-a1d5-6e7f8091a2b3";
constexpr const char* kAddressA = "127.0.0.2";
constexpr const char* kAddressM = "127.0.0.3";
constexpr const char* kAnnouncer = "127.0.0.7";  // the test's own mDNS daemon
constexpr const char* kStranger = "127.0.0.9";   // a host of no device of the organisation
constexpr const char* kReplay = "/api/v1/sync/replay";

zembra::test::ProgramOptions device(const std::string& address) {
  return {.env = {{"ZEMBRA_SYNC_ADDR", address}, {"ZEMBRA_SYNC_REQUERY_SECS", "2"}}};
}

// The organisation id set, then the vault unlocked (which starts replication and the peer map).
void join(BridgeClient& b) {
  ASSERT_EQ(b.ok("config_set", {{"key", "org_id"}, {"value", kOrg}}), true);
  ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
  ASSERT_EQ(b.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
}

// A master record as a promoted node of the organisation announces it (with its tag), here with the
// address given.
mdns::ServiceInfo master_record(const std::string& instance, const std::string& address, int port) {
  auto record = mdns::make_service(std::string(zembra::network::kServiceType), instance, instance + ".local.", {address},
                                   static_cast<std::uint16_t>(port),
                                   {{"version", "2.0.0"}, {"type", "master"}, {"tag", zembra::util::org_key::discovery_tag(kOrg)}});
  EXPECT_TRUE(record) << record.error().message;
  return record ? *record : mdns::ServiceInfo{};
}

TEST(MasterReplayBridge, QueuedWritesGoOnlyToAMasterAtAPeersAddress) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({kAddressA, kAddressM, kAnnouncer, kStranger});
  Program a(device(kAddressA)), m(device(kAddressM));
  BridgeClient ca(a, 20s), cm(m, 20s);
  ASSERT_FALSE(ca.base.empty() || cm.base.empty()) << "a program printed no UI line";
  EventStream events(ca.base, ca.token);
  ASSERT_TRUE(events.wait_connected(10s));
  join(ca);
  join(cm);

  // A knows M as a peer of the organisation at M's address.
  ASSERT_TRUE(zembra::test::eventually(
      [&] {
        for (const auto& p : ca.ok("get_sync_peers"))
          if (p.value("host_addr", "") == kAddressM && p.value("org_id", "") == kOrg) return true;
        return false;
      },
      60s, 200ms))
      << ca.ok("get_sync_peers").dump();

  // Two writes queued on A while no master is known.
  EXPECT_EQ(ca.send("offline_queue_enqueue", {{"opType", "vault_index"}, {"operation", R"({"doc":"harbour"})"}}).second,
            R"({"evicted":false,"depth":1})");
  EXPECT_EQ(ca.send("offline_queue_enqueue", {{"opType", "chat_write"}, {"operation", "plain text"}}).second,
            R"({"evicted":false,"depth":2})");

  // Stand-in masters on M's address and on the stranger's, both accepting replays (so that a row sent to
  // the wrong one would be recorded there and gone from A's queue).
  StubServer at_peer_service, stranger_service;
  for (StubServer* s : {&at_peer_service, &stranger_service}) {
    s->on("POST", kReplay, {.status = 204});
    s->on("GET", "/healthz", {.status = 200});
  }
  zembra::test::ChannelFront at_peer(at_peer_service.port(), kOrg, kAddressM);
  zembra::test::ChannelFront stranger(stranger_service.port(), kOrg, kStranger);
  auto announcer = mdns::Daemon::create({.own_address = kAnnouncer});
  ASSERT_TRUE(announcer) << announcer.error().message;

  // First the stranger: A resolves its record (the event shows it) and skips it.
  ASSERT_TRUE((*announcer)->register_service(master_record("stranger-master", kStranger, stranger.port())));
  ASSERT_TRUE(events.wait_for(
      [](const EventStream::Event& e) {
        return e.name == "node-discovered" && e.data.value("name", "") == "stranger-master._zembra._tcp.local.";
      },
      15s))
      << "A did not resolve the stranger's master record";
  const std::string skipped = "[mDNS] offline-queue flush skipped: 127.0.0.9 is not a peer of this organisation";
  EXPECT_TRUE(zembra::test::eventually([&] { return a.errors().find(skipped) != std::string::npos; }, 5s, 50ms))
      << a.errors();

  // Then the master at M's address: both rows replayed in id order, the queue empty, "SYNC_RESTORED".
  ASSERT_TRUE((*announcer)->register_service(master_record("zembra-master", kAddressM, at_peer.port())));
  auto restored = events.wait_for([](const EventStream::Event& e) { return e.name == "SYNC_RESTORED"; }, 20s);
  ASSERT_TRUE(restored) << "A sent no SYNC_RESTORED\n" << a.errors();
  EXPECT_EQ(restored->data.dump(), R"({"discarded":0,"failed":0,"master_url":")" + at_peer.url() + R"(","replayed":2})");
  std::vector<json> bodies;
  for (const auto& r : at_peer_service.requests())
    if (r.method == "POST" && r.path == kReplay) bodies.push_back(json::parse(r.body));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["op_type"], "vault_index");
  EXPECT_EQ(bodies[0]["operation"], R"({"doc":"harbour"})");
  EXPECT_EQ(bodies[1]["op_type"], "chat_write");
  EXPECT_EQ(bodies[1]["operation"], "plain text");
  EXPECT_LT(bodies[0]["id"].get<std::int64_t>(), bodies[1]["id"].get<std::int64_t>());
  EXPECT_EQ(ca.send("offline_queue_status").second, R"({"depth":0,"cap":500,"oldest_entry":null})");

  // The stranger got nothing at any time, and no flush ever went its way.
  EXPECT_EQ(stranger_service.count(kReplay), 0u);
  for (const auto& e : events.events()) {
    if (e.name == "SYNC_RESTORED") {
      EXPECT_EQ(e.data.value("master_url", ""), at_peer.url()) << e.data.dump();
    }
  }
  (*announcer)->shutdown();
}

}  // namespace
