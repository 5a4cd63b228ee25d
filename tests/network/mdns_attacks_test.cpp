// Attacks on discovery from a hostile host on the same link, at its own 127.0.0.66, against real
// daemons and discovery on 127.0.0.2 and 127.0.0.3 in a private network namespace: what it can read of
// the organisation, whether an extra address record moves the master, and whether a flood of records
// leaves the program bigger once the records have expired.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <thread>

#include "db/db_fixture.h"
#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "network/mdns/dns.h"
#include "peer_sync/service.h"
#include "platform/log.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "util/org_key.h"

namespace zembra {
namespace {

using namespace network;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kType(kServiceType);
const std::string kOrg = "7e2f4a91-3c5d-4b8e-a06f-19d2c3b4e5f6";
constexpr const char* kHostile = "127.0.0.66";

// The hostile host: a socket of its own on 127.0.0.66:5353 (or the address given) that sends to the group
// (with the IP TTL given) and hears all of it.
struct HostileHost : test::MdnsResponder {
  explicit HostileHost(const char* address = kHostile, unsigned char ttl = 255) : test::MdnsResponder(address, ttl) {}
  // Asks for every record of the type, its services' records and their hosts' addresses.
  void query_everything() const {
    mdns::Message q;
    q.questions.push_back({kType, mdns::kPtr, mdns::kClassIn, false});
    q.questions.push_back({"zembra-master." + kType, mdns::kAny, mdns::kClassIn, false});
    send(*mdns::write_message(q));
  }
};

using test::a_rr;
using test::response;
using test::rr;

// LAN discovery as the program runs it, on its own address.
struct Node {
  std::shared_ptr<LanDiscovery> discovery = new_service_map();
  platform::RecordingEventSink sink;
  std::shared_ptr<platform::GuardedSink> events = std::make_shared<platform::GuardedSink>(&sink);
  Node() {
    set_own_tag(*discovery->services, [] { return std::optional<std::string>(util::org_key::discovery_tag(kOrg)); });
  }
  ~Node() {
    stop();
    events->close();
  }
  void start(const std::string& address, mdns::Limits limits = {}, MapLimits map_limits = {}) {
    DiscoveryHooks hooks;
    hooks.events = events.get();
    hooks.create_daemon = [address, limits] { return mdns::Daemon::create({.own_address = address, .limits = limits}); };
    hooks.limits = map_limits;
    start_discovery(*discovery, hooks);
    for (int i = 0; i < 200 && !daemon(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(daemon()) << "no daemon at " << address;
  }
  std::shared_ptr<mdns::Daemon> daemon() {
    std::lock_guard lock(discovery->daemon->mu);
    return discovery->daemon->daemon;
  }
  std::size_t map_size() {
    std::lock_guard lock(discovery->services->mu);
    return discovery->services->map.size();
  }
  void stop() {
    if (auto d = daemon()) d->shutdown();
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t resident_bytes() {
  malloc_trim(0);  // what the allocator could give back, given back
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class MdnsAttacks : public test::DbTest {};

// The organisation id never crosses the link: the sync service's record and the master record carry its
// tag, and no packet a listener on the link hears holds the id.
void organisation_id_read_from_txt(const db::DbPool& pool, HostileHost& hostile) {
  Node master;
  master.start("127.0.0.3");
  ASSERT_TRUE(register_master_service(*master.discovery, kMasterPort));
  // The sync service of a node on 127.0.0.2, with its real daemon.
  auto state = std::make_shared<peer_sync::PeerSyncState>();
  std::atomic<bool> stop{false};
  peer_sync::SyncServiceOptions o;
  o.start_daemon = []() -> Result<peer_sync::SyncMdns> {
    auto d = mdns::Daemon::create({.own_address = "127.0.0.2"});
    if (!d) return std::unexpected(d.error());
    std::shared_ptr<mdns::Daemon> daemon = *d;
    return peer_sync::SyncMdns{[daemon](const mdns::ServiceInfo& i) { return daemon->register_service(i); },
                               [daemon](std::string_view t, mdns::BrowseOptions b) { return daemon->browse(t, b); },
                               [daemon] { daemon->shutdown(); }};
  };
  o.start_push = [](peer_sync::PushTarget) {};
  o.stopping = [&] { return stop.load(); };
  o.wait = 100ms;
  const std::string node_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::thread service([&] { peer_sync::run_sync_service(kOrg, node_id, state, pool, o); });

  // The hostile host browses like any mDNS tool, and asks for everything besides.
  auto spy = mdns::Daemon::create({.own_address = kHostile});
  ASSERT_TRUE(spy);
  auto browse = (*spy)->browse(kType);
  ASSERT_TRUE(browse);
  std::map<std::string, mdns::ServiceInfo> seen;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < end) {
    hostile.query_everything();
    auto e = (*browse)->recv_timeout(200ms);
    if (e)
      if (auto* r = std::get_if<mdns::ServiceResolved>(&*e)) seen[r->info.fullname] = r->info;
  }
  stop = true;
  service.join();
  (*spy)->shutdown();
  ASSERT_TRUE(seen.contains(node_id + "." + kType)) << "the sync node was not seen";
  ASSERT_TRUE(seen.contains("zembra-master." + kType)) << "the master was not seen";
  const std::string tag = util::org_key::discovery_tag(kOrg);
  for (const auto& [name, info] : seen) {
    EXPECT_EQ(info.txt_value("tag"), tag) << name;
    EXPECT_FALSE(info.txt_value("org_id")) << name;
    for (const auto& e : info.txt) EXPECT_EQ(e.value.value_or("").find(kOrg), std::string::npos) << name;
  }
  const auto packets = hostile.heard();
  EXPECT_FALSE(packets.empty());
  for (const auto& p : packets) EXPECT_FALSE(contains(p, kOrg)) << "a packet on the link holds the organisation id";
}

// Another host's A record for the master's host name (smaller than the master's address, with the
// cache-flush bit, or outside the subnet) does not move the master.
void extra_address_for_the_master(HostileHost& hostile) {
  Node master, watcher;
  master.start("127.0.0.2");
  watcher.start("127.0.0.3");
  ASSERT_TRUE(register_master_service(*master.discovery, kMasterPort));
  ASSERT_TRUE(eventually([&] { return master_url(*watcher.discovery).has_value(); }, 5s)) << "no master seen";
  ASSERT_EQ(master_url(*watcher.discovery), "http://127.0.0.2:3002");
  std::this_thread::sleep_for(1500ms);  // after the master's two announcements
  for (int i = 0; i < 10; ++i) {
    hostile.send(response({a_rr(std::string(kMasterHost), "127.0.0.1", 120, true)}));
    hostile.send(response({a_rr(std::string(kMasterHost), "10.0.0.1", 120, true),
                           a_rr(std::string(kMasterHost), "127.0.0.1", 120, false)}));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(master_url(*watcher.discovery), "http://127.0.0.2:3002");
}

// 2,000 packets of about 5 KB, each a service of its own with lifetimes of 2^32-1 s: the caches stay
// capped while it lasts, few "node-discovered" events follow, and once the (shortened) lifetimes have run
// out the map is empty and the memory is back near where it was.
void mdns_flood(HostileHost& hostile) {
  Node target;
  const MapLimits map_limits{.max_services = 256, .keep_after_removal = 500ms, .events_per_minute = 120};
  target.start("127.0.0.3", mdns::Limits{.max_ttl = 2s}, map_limits);
  std::this_thread::sleep_for(300ms);  // browsing
  const std::size_t before = resident_bytes();
  const std::string filler(240, 'x');
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "flood-" + std::to_string(i) + "." + kType;
    const std::string host = "flood-" + std::to_string(i) + ".local.";
    auto ptr = rr(kType, mdns::kPtr, 0xFFFFFFFF);
    ptr.target = name;
    auto srv = rr(name, mdns::kSrv, 0xFFFFFFFF);
    srv.target = host;
    srv.port = 9;
    auto txt = rr(name, mdns::kTxt, 0xFFFFFFFF);
    for (int k = 0; k < 20; ++k) txt.txt.push_back("k" + std::to_string(k) + "=" + filler);
    hostile.send(response({ptr, srv, txt, a_rr(host, kHostile, 0xFFFFFFFF, true)}));
    if (i % 4 == 3) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t during = resident_bytes();
  EXPECT_LE(target.map_size(), map_limits.max_services);
  EXPECT_LE(target.sink.count("node-discovered"), map_limits.events_per_minute);
  EXPECT_TRUE(eventually([&] { return target.map_size() == 0; }, 6s)) << target.map_size() << " entries left";
  const std::size_t after = resident_bytes();
  std::printf("[mdns flood] resident: %zu KiB before, %zu KiB during, %zu KiB after expiry\n", before / 1024,
              during / 1024, after / 1024);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory in quarantine
  EXPECT_LE(after, before + 6 * 1024 * 1024) << "the flood's memory was not given back";
#endif
}

TEST_F(MdnsAttacks, FromAHostileHostOnTheLink) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3", kHostile});
  auto pool = open();
  struct Attack {
    const char* name;
    std::function<void(HostileHost&)> run;
  };
  const Attack attacks[] = {
      {"the TXT record read for the organisation id", [&](HostileHost& h) { organisation_id_read_from_txt(pool, h); }},
      {"an extra A record for the master's host name", extra_address_for_the_master},
      {"a flood of records", mdns_flood},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    HostileHost hostile;
    a.run(hostile);
  }
}

// Responses from off the link (a source outside the interface's subnet, routed: TTL 64) are refused, and
// said in one line for all of them, not one per packet.
TEST(MdnsOffLink, RefusedResponsesAreOneLogLine) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.3", "10.9.9.9"});
  log::Capture cap("network=info");
  Node target;
  target.start("127.0.0.3");
  std::this_thread::sleep_for(200ms);
  HostileHost routed("10.9.9.9", 64);
  for (int i = 0; i < 200; ++i) {
    const std::string name = "far-" + std::to_string(i) + "." + kType;
    auto ptr = rr(kType, mdns::kPtr, 120);
    ptr.target = name;
    routed.send(response({ptr}));
  }
  auto lines = [&] {
    std::size_t n = 0;
    for (const auto& r : cap.records())
      if (r.message.starts_with("[mDNS] skipped") && r.message.find("off-link") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return lines() > 0; }, 3s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(target.map_size(), 0u);
  EXPECT_EQ(target.sink.count("node-discovered"), 0u);
}

}  // namespace
}  // namespace zembra
