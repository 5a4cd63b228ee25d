// Real multicast between daemons, each on its own loopback address, in a private network namespace
// made by the test (see support/netns.h).
#include <gtest/gtest.h>

#include <thread>

#include "network/discovery.h"
#include "network/heartbeat.h"
#include "network/mdns/daemon.h"
#include "platform/background.h"
#include "support/channel_peer.h"
#include "support/netns.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "util/org_key.h"

namespace {

using namespace zembra;
using namespace zembra::network;
using namespace std::chrono_literals;

const std::string kNetnsType(kServiceType);
const std::string kNetnsOrg = "3b9d7c1e-2f4a-4e6b-9c8d-0a1b2c3d4e5f";

std::shared_ptr<mdns::Daemon> daemon_at(const std::string& address) {
  auto d = mdns::Daemon::create({.own_address = address});
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  return d ? *d : nullptr;
}

// The next event of kind T (others skipped), or none within `limit`.
template <class T>
std::optional<T> next(mdns::BrowseChannel& ch, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = ch.recv_timeout(end - std::chrono::steady_clock::now());
    if (!e) return std::nullopt;
    if (auto* t = std::get_if<T>(&*e)) return *t;
  }
  return std::nullopt;
}

TEST(MdnsNetwork, TwoDaemonsSeeEachOthersRecords) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  auto a = daemon_at("127.0.0.2");
  auto b = daemon_at("127.0.0.3");
  ASSERT_TRUE(a && b);
  auto rec = mdns::make_service(kNetnsType, "node-a", "nodea.local.", {}, 47321, {{"node_id", "a"}, {"v", "1"}});
  ASSERT_TRUE(rec);
  ASSERT_TRUE(a->register_service(*rec));
  auto ch = b->browse(kNetnsType);
  ASSERT_TRUE(ch);
  const auto start = std::chrono::steady_clock::now();
  // Both daemons announce and answer; b also sees a record of its own kind only from a.
  std::optional<mdns::ServiceResolved> got;
  while (!got || got->info.fullname != "node-a." + kNetnsType) {
    got = next<mdns::ServiceResolved>(**ch, 5s);
    ASSERT_TRUE(got) << "nothing resolved within 5 s";
  }
  std::printf("[mdns] resolved across daemons in %lld ms\n",
              static_cast<long long>((std::chrono::steady_clock::now() - start) / 1ms));
  EXPECT_EQ(got->info.addresses, (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(got->info.port, 47321);
  EXPECT_EQ(got->info.txt_value("v"), "1");
  // A TXT change is reported again.
  auto changed = mdns::make_service(kNetnsType, "node-a", "nodea.local.", {}, 47321, {{"node_id", "a"}, {"v", "2"}});
  ASSERT_TRUE(a->register_service(*changed));
  auto again = next<mdns::ServiceResolved>(**ch, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->info.txt_value("v"), "2");
  // The goodbye of a stopping daemon removes it.
  a->shutdown();
  auto removed = next<mdns::ServiceRemoved>(**ch, 5s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->fullname, "node-a." + kNetnsType);
  b->shutdown();
  EXPECT_TRUE((*ch)->closed());
}

// A daemon started before its address exists (the network not up yet) announces and browses on it once
// it appears, within the rescan period (here shortened).
TEST(MdnsNetwork, AnAddressThatAppearsAfterTheStartIsUsed) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2"});
  auto late = mdns::Daemon::create({.own_address = "127.0.0.5", .rescan_interval = 200ms});
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_TRUE((*late)->interfaces().empty());
  auto rec = mdns::make_service(kNetnsType, "late-node", "latenode.local.", {}, 47321, {{"node_id", "late"}});
  ASSERT_TRUE(rec && (*late)->register_service(*rec));
  auto late_browse = (*late)->browse(kNetnsType);
  auto early = daemon_at("127.0.0.2");
  ASSERT_TRUE(early && late_browse);
  auto early_rec = mdns::make_service(kNetnsType, "early-node", "earlynode.local.", {}, 47321, {{"node_id", "early"}});
  ASSERT_TRUE(early_rec && early->register_service(*early_rec));
  auto early_browse = early->browse(kNetnsType);
  ASSERT_TRUE(early_browse);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(std::system("ip addr add 127.0.0.5/8 dev lo"), 0);
  const auto added = std::chrono::steady_clock::now();
  auto resolved_by = [](mdns::BrowseChannel& ch, const std::string& name) -> std::optional<mdns::ServiceInfo> {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto e = ch.recv_timeout(end - std::chrono::steady_clock::now());
      if (!e) return std::nullopt;
      if (auto* r = std::get_if<mdns::ServiceResolved>(&*e); r && r->info.fullname == name) return r->info;
    }
    return std::nullopt;
  };
  // The early node sees the late one at its new address, and the late one finds the early one.
  auto seen = resolved_by(**early_browse, "late-node." + kNetnsType);
  ASSERT_TRUE(seen) << "the late node was not announced on its new address";
  EXPECT_EQ(seen->addresses, (std::vector<std::string>{"127.0.0.5"}));
  auto found = resolved_by(**late_browse, "early-node." + kNetnsType);
  ASSERT_TRUE(found) << "the late node discovered nothing";
  EXPECT_EQ(found->addresses, (std::vector<std::string>{"127.0.0.2"}));
  std::printf("[mdns] address added to resolved: %lld ms\n",
              static_cast<long long>((std::chrono::steady_clock::now() - added) / 1ms));
  ASSERT_EQ((*late)->interfaces().size(), 1u);
  EXPECT_EQ((*late)->interfaces()[0].address, "127.0.0.5");
  (*late)->shutdown();
  early->shutdown();
}

struct Node {
  std::shared_ptr<LanDiscovery> discovery = new_service_map();
  platform::RecordingEventSink sink;
  // The listener runs on until its browse has ended, which may be after the node: it reaches the node
  // only through these two, which it keeps, and the sink is closed when the node ends.
  std::shared_ptr<platform::GuardedSink> events = std::make_shared<platform::GuardedSink>(&sink);
  struct Urls {
    std::mutex mu;
    std::vector<std::string> list;
  };
  std::shared_ptr<Urls> urls = std::make_shared<Urls>();

  Node() {
    set_own_tag(*discovery->services, [] { return std::optional<std::string>(util::org_key::discovery_tag(kNetnsOrg)); });
  }
  ~Node() {
    stop();
    events->close();
  }
  void start(const std::string& address) {
    DiscoveryHooks hooks;
    hooks.events = events.get();
    hooks.on_master_resolved = [keep = events, urls = urls](const std::string& url) {
      std::lock_guard lock(urls->mu);
      urls->list.push_back(url);
    };
    hooks.create_daemon = [address]() { return mdns::Daemon::create({.own_address = address}); };
    start_discovery(*discovery, hooks);
  }
  bool wait_for_daemon() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(discovery->daemon->mu);
        if (discovery->daemon->daemon) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    std::shared_ptr<mdns::Daemon> d;
    {
      std::lock_guard lock(discovery->daemon->mu);
      d = discovery->daemon->daemon;
    }
    if (d) d->shutdown();
  }
};

TEST(MdnsNetwork, MasterRegisteredOnOneNodeIsDiscoveredByTheOther) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  Node a, b;
  a.start("127.0.0.2");
  b.start("127.0.0.3");
  ASSERT_TRUE(a.wait_for_daemon() && b.wait_for_daemon());
  ASSERT_TRUE(register_master_service(*a.discovery, 3002));
  EXPECT_TRUE(a.discovery->is_master.load());
  EXPECT_FALSE(b.discovery->is_master.load());
  std::optional<nlohmann::json> seen;
  for (std::size_t n = 1; n < 50 && !seen; ++n) {
    auto e = b.sink.wait_for("node-discovered", 5s, n);
    ASSERT_TRUE(e) << "no node-discovered within 5 s";
    if (e->payload["name"] == "zembra-master." + kNetnsType) seen = e->payload;
  }
  EXPECT_EQ(seen->dump(),
            R"({"addresses":["127.0.0.2"],"name":"zembra-master._zembra._tcp.local.","port":3002,"type":"master"})");
  EXPECT_EQ(master_url(*b.discovery), "http://127.0.0.2:3002");
  // The hook runs right after the event, on the listener's thread.
  auto hooked = [&] {
    std::lock_guard lock(b.urls->mu);
    return !b.urls->list.empty();
  };
  for (int i = 0; i < 200 && !hooked(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(b.urls->mu);
    ASSERT_FALSE(b.urls->list.empty());
    EXPECT_EQ(b.urls->list.front(), "http://127.0.0.2:3002");
  }
  a.stop();
  b.stop();
}

TEST(MdnsNetwork, HeartbeatSeesTheDiscoveredMasterGoDownAndComeBack) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.3"});
  // The master's stand-in service listens on 127.0.0.1, the address the master node announces, behind the
  // organisation's channel.
  test::StubServer health_service;
  health_service.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 204}});
  test::ChannelFront health(health_service.port(), "org-heartbeat");
  Node master, watcher;
  master.start("127.0.0.1");
  watcher.start("127.0.0.3");
  ASSERT_TRUE(master.wait_for_daemon() && watcher.wait_for_daemon());
  ASSERT_TRUE(register_master_service(*master.discovery, static_cast<std::uint16_t>(health.port())));
  for (int i = 0; i < 500 && !master_url(*watcher.discovery); ++i) std::this_thread::sleep_for(10ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(health.port());
  ASSERT_EQ(master_url(*watcher.discovery), url);

  std::vector<std::string> flushed;
  std::mutex mu;
  HeartbeatOptions o;
  o.events = &watcher.sink;
  o.services = watcher.discovery->services;
  o.interval = 50ms;  // the shortened clock
  o.credentials = [] { return network::channel::credentials_for("org-heartbeat"); };
  o.flush = [&](const std::string& to) -> asio::awaitable<Result<FlushReport>> {
    std::lock_guard lock(mu);
    flushed.push_back(to);
    co_return FlushReport{};
  };
  std::thread beat([&] {
    auto& rt = platform::shared_runtime();
    (void)asio::co_spawn(rt.executor(), rt.with_timeout(run_master_heartbeat(o), 3000ms), asio::use_future).get();
  });
  auto unreachable = watcher.sink.wait_for("MASTER_UNREACHABLE", 3s);
  auto restored = watcher.sink.wait_for("SYNC_RESTORED", 3s);
  beat.join();
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->payload["failure_count"], 3);
  EXPECT_TRUE(unreachable->payload["last_seen"].is_null());
  EXPECT_EQ(unreachable->payload["master_url"], url);
  EXPECT_EQ(watcher.sink.count("MASTER_UNREACHABLE"), 1u);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->payload["master_url"], url);
  EXPECT_EQ(restored->payload["replayed"], 0);
  std::lock_guard lock(mu);
  ASSERT_GE(flushed.size(), 1u);
  EXPECT_EQ(flushed.front(), url);
  master.stop();
  watcher.stop();
}

// The program's end (background work stopped and joined, then the runtime) at once, after a few hundred
// milliseconds and once discovery is well under way: nothing hangs or crashes on the way out (the
// sanitizer build checks the rest). Each case is a process of its own, as the end cannot be undone.
void end_after(std::chrono::milliseconds wait) {
  static Node n;  // outlives the listener, which may still emit while the end begins
  n.start("127.0.0.2");
  std::this_thread::sleep_for(wait);
  (void)register_master_service(*n.discovery, 3002);
  platform::background().stop();
  EXPECT_TRUE(platform::background().join(5s).empty());
  platform::shared_runtime().shutdown();
}

TEST(MdnsNetworkEnd, AtOnce) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2"});
  end_after(0ms);
}
TEST(MdnsNetworkEnd, AfterAFewHundredMilliseconds) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2"});
  end_after(300ms);
}
TEST(MdnsNetworkEnd, WellUnderWay) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2"});
  end_after(1500ms);
}

}  // namespace
