// The recovery list and the handover over real mDNS: a stand-in peer's sync service announced by a daemon
// of its own, found by this node's discovery, in a private network namespace (see support/netns.h).
#include <gmock/gmock.h>

#include <thread>

#include "admin/handover.h"
#include "admin/recovery_sources.h"
#include "admin_fixture.h"
#include "support/netns.h"
#include "support/run_task.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;

class AdminOverMdns : public test::AdminTest {};

TEST_F(AdminOverMdns, AnAnnouncedPeerIsListedThenHandsOverItsJournal) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.3"});
  // The peer: its sync service behind the organisation's channel on 127.0.0.1, announced from 127.0.0.1
  // with type "replica".
  test::StubServer peer;
  peer.on("GET", "/api/v1/sync/status", {.body = R"({"last_sync_at":"2026-03-02T09:00:00Z"})"});
  peer.on("GET", "/api/v1/sync/journal", {.body = R"([["p1","documents","1","INSERT",null,"2026-03-02 09:00:00"]])"});
  auto announcer = network::mdns::Daemon::create({.own_address = "127.0.0.1"});
  ASSERT_TRUE(announcer) << announcer.error().message;
  auto record = network::mdns::make_service(std::string(network::kServiceType), "peer-one", "peer-one.local.", {},
                                            front(peer).port(),
                                            {{"version", "2.0.0"}, {"type", "replica"}});
  ASSERT_TRUE(record);
  ASSERT_TRUE((*announcer)->register_service(*record));

  // This node: discovery as the program starts it, on 127.0.0.3.
  platform::RecordingEventSink events;
  // The listener outlives this test's sink (it runs until its browse ends): it sends through a guard
  // closed at the end.
  auto guarded = std::make_shared<platform::GuardedSink>(&events);
  struct CloseAtEnd {
    std::shared_ptr<platform::GuardedSink> sink;
    ~CloseAtEnd() { sink->close(); }
  } close_at_end{guarded};
  network::DiscoveryHooks hooks;
  hooks.events = guarded.get();
  hooks.on_master_resolved = [keep = guarded](const std::string&) {};
  hooks.create_daemon = [] { return network::mdns::Daemon::create({.own_address = "127.0.0.3"}); };
  network::start_discovery(*discovery_, hooks);
  const std::string name = "peer-one._zembra._tcp.local.";
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    {
      std::lock_guard lock(discovery_->services->mu);
      found = discovery_->services->map.contains(name);
    }
    if (!found) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found) << "the peer was not discovered within 5 s";

  auto listing = admin::admin_get_recovery_sources(pool_, discovery_, requests());
  EXPECT_EQ(records::to_json(test::run_task(std::move(listing))),
            R"([{"id":")" + name + R"(","display_name":")" + name + R"(","kind":"replica","address":")" + fronts_.back()->url() +
                R"(","last_sync_at":"2026-03-02T09:00:00Z","recommended":true}])");

  auto handover = admin::admin_initiate_master_handover({pool_, discovery_, &events, requests()}, name);
  auto role = test::run_task(std::move(handover));
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, "master");
  EXPECT_TRUE(discovery_->is_master.load());
  EXPECT_EQ(journal_rows(), 1);
  ASSERT_TRUE(events.wait_for("node-role-changed", 1s));
  (*announcer)->shutdown();
}

}  // namespace
}  // namespace zembra
