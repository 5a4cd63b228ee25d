// LAN discovery's listener, map and master lookup, fed through a browse channel by the test.
#include "network/discovery.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace zembra;
using namespace zembra::network;
using zembra::platform::RecordingEventSink;

const std::string kType(kServiceType);
const std::string kDiscoveryTag = "5f0c3b1e9a7d4c2b8e6f1a0d3c5b7e9f";  // this organisation's discovery tag

// Takes the short instance name; the service type is appended to form the full one, so "n1" is
// stored and announced as "n1._zembra._tcp.local.". The default port suits plain nodes, and the
// master records mostly pass 3002.
mdns::ServiceInfo record(std::string instance, std::vector<mdns::TxtEntry> txt, std::vector<std::string> addresses,
                         std::uint16_t port = 47321) {
  auto r = mdns::make_service(kType, std::move(instance), "h.local.", std::move(addresses), port, std::move(txt));
  EXPECT_TRUE(r);
  return *r;
}

// Runs the listener over `events` (the channel closes after them) and returns what it emitted.
struct ListenerRun {
  // The sink, the map and the URLs outlive the call to over(), so a test can inspect them
  // afterwards, or change the map's tag and look up again. Limits must be set before over(), which
  // copies them into the hooks.
  RecordingEventSink sink;
  SharedServiceMap map;
  std::vector<std::string> master_urls;
  MapLimits limits{};
  void over(std::vector<mdns::BrowseEvent> events) {
    mdns::BrowseChannel channel;
    // All events are queued and the channel closed before the listener starts. It can therefore
    // run on the test's own thread: it drains the queue, sees the close and returns, and results
    // can be read without waiting or locking.
    for (auto& e : events) channel.send(std::move(e));
    channel.close();
    DiscoveryHooks hooks;
    hooks.events = &sink;
    hooks.on_master_resolved = [this](const std::string& url) { master_urls.push_back(url); };
    hooks.limits = limits;
    // The tag has to be in place before the listener runs, because the master hook fires during
    // the run and only for records carrying this organisation's tag.
    set_own_tag(map, [] { return std::optional<std::string>(kDiscoveryTag); });
    run_discovery_listener(channel, map, hooks);
  }
};

TEST(DiscoveryListener, StoresEveryResolutionAndEmitsEachWithSortedKeys) {
  ListenerRun run;
  // Seven events go in, but only the three resolutions produce an announcement. The repeated name
  // is announced again each time, even with no change in its type, and the start, found, removed
  // and stopped events emit nothing.
  run.over({mdns::SearchStarted{kType}, mdns::ServiceFound{kType, "n1." + kType},
            mdns::ServiceResolved{record("n1", {{"type", "node"}}, {"10.0.0.5"})},
            mdns::ServiceResolved{record("n1", {{"type", "node"}}, {"10.0.0.6"})},
            mdns::ServiceRemoved{kType, "n1." + kType},
            mdns::ServiceResolved{record("n1", {{"type", "node"}}, {"10.0.0.7"}, 47322)},
            mdns::SearchStopped{kType}});
  const auto events = run.sink.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "node-discovered");
    EXPECT_TRUE(e.to_all);
  }
  EXPECT_EQ(events[0].payload.dump(),
            R"({"addresses":["10.0.0.5"],"name":"n1._zembra._tcp.local.","port":47321,"type":"node"})");
  // One entry, the last version; a removal leaves it in place.
  ASSERT_EQ(run.map.map.size(), 1u);
  EXPECT_EQ(run.map.map.at("n1._zembra._tcp.local.").addresses, (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_EQ(run.map.map.at("n1._zembra._tcp.local.").port, 47322);
  EXPECT_TRUE(run.master_urls.empty());
}

TEST(DiscoveryListener, NodeTypesAndMasterRecords) {
  // The lookup result and the hook calls are separate expectations because they can differ: the
  // hook reports resolutions as they arrive, while master_url answers from the map once the run is
  // over.
  struct Case {
    const char* what;
    std::vector<mdns::ServiceInfo> records;
    std::vector<std::string> event_types;
    std::optional<std::string> master;   // master_url afterwards
    std::vector<std::string> hook_urls;  // the master hook's calls
  };
  const Case cases[] = {
      {"no type entry", {record("n", {{"node_id", "x"}}, {"10.0.0.1"})}, {"unknown"}, std::nullopt, {}},
      {"type without value", {record("n", {{"type", std::nullopt}}, {"10.0.0.1"})}, {"unknown"}, std::nullopt, {}},
      {"other case is no master", {record("m", {{"type", "Master"}}, {"10.0.0.1"}, 3002)}, {"Master"}, std::nullopt, {}},
      {"master with two addresses, one IPv6",
       {record("zembra-master", {{"version", "2.0.0"}, {"type", "master"}, {"tag", kDiscoveryTag}}, {"fe80::1", "192.168.1.20"}, 3002)},
       {"master"},
       "http://192.168.1.20:3002",
       {"http://192.168.1.20:3002"}},
      {"master with only IPv6", {record("m6", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"fe80::1"}, 3002)}, {"master"},
       "http://[fe80::1]:3002", {"http://[fe80::1]:3002"}},
      {"master without addresses: no hook", {record("zembra-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {}, 3002)}, {"master"},
       "http://127.0.0.1:3002", {}},
      {"a-master wins, resolved last",
       {record("b-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.2"}, 3002),
        record("a-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002)},
       {"master", "master"}, "http://10.0.0.1:3002", {"http://10.0.0.2:3002", "http://10.0.0.1:3002"}},
      {"a-master wins, resolved first",
       {record("a-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002),
        record("b-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.2"}, 3002)},
       {"master", "master"}, "http://10.0.0.1:3002", {"http://10.0.0.1:3002", "http://10.0.0.2:3002"}},
      {"a master resolved three times calls the hook three times",
       {record("m", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002), record("m", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002),
        record("m", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002)},
       {"master", "master", "master"}, "http://10.0.0.1:3002",
       {"http://10.0.0.1:3002", "http://10.0.0.1:3002", "http://10.0.0.1:3002"}},
      // Another organisation's master, or one without a tag: announced, but never this node's master.
      {"master of another organisation",
       {record("a-master", {{"type", "master"}, {"tag", "00000000000000000000000000000000"}}, {"10.0.0.1"}, 3002)},
       {"master"}, std::nullopt, {}},
      {"master without a tag", {record("a-master", {{"type", "master"}}, {"10.0.0.1"}, 3002)}, {"master"},
       std::nullopt, {}},
      {"the organisation id in the old key counts for nothing",
       {record("a-master", {{"type", "master"}, {"org_id", "6f1c2a9e-4b7d-4c1e-9a35-0d2e8b7f1a64"}}, {"10.0.0.1"}, 3002),
        record("b-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.2"}, 3002)},
       {"master", "master"}, "http://10.0.0.2:3002", {"http://10.0.0.2:3002"}},
  };
  for (const auto& c : cases) {
    // A fresh run for each row keeps one row's map entries from deciding the next row's master.
    ListenerRun run;
    std::vector<mdns::BrowseEvent> events;
    for (const auto& r : c.records) events.push_back(mdns::ServiceResolved{r});
    run.over(std::move(events));
    std::vector<std::string> types;
    for (const auto& p : run.sink.payloads("node-discovered")) types.push_back(p["type"]);
    EXPECT_EQ(types, c.event_types) << c.what;
    // An empty optional in the row means that the lookup must find no master at all.
    EXPECT_EQ(master_url(run.map), c.master) << c.what;
    EXPECT_EQ(run.master_urls, c.hook_urls) << c.what;
  }
  // Both addresses reach the event.
  ListenerRun two;
  two.over({mdns::ServiceResolved{record("n", {}, {"fe80::1", "192.168.1.20"})}});
  // The addresses come out sorted as text, so the IPv4 one is first although the record listed it
  // second.
  EXPECT_EQ(two.sink.payloads("node-discovered")[0]["addresses"], nlohmann::json({"192.168.1.20", "fe80::1"}));
  ListenerRun none;
  none.over({mdns::ServiceResolved{record("zembra-master", {{"type", "master"}, {"tag", kDiscoveryTag}}, {})}});
  // A record without addresses is announced with an empty array; a null value would not compare
  // equal to it.
  EXPECT_EQ(none.sink.payloads("node-discovered")[0]["addresses"], nlohmann::json::array());
}

// The map holds at most max_services names; a record of this organisation takes the place of one that is
// not, a record that left goes after keep_after_removal; events and master hooks are capped per minute.
TEST(DiscoveryListener, MapEventsAndFlushesAreBounded) {
  ListenerRun run;
  // A zero keep time lets a removed record give up its place at once, which is what makes room for
  // n5 without waiting. The two caps count separately: n1 and n2 use up the events, yet the hook
  // still fires for m1 afterwards.
  run.limits = {.max_services = 3, .keep_after_removal = std::chrono::nanoseconds(0), .events_per_minute = 2,
                .master_hooks_per_minute = 1};
  run.over({mdns::ServiceResolved{record("n1", {}, {"10.0.0.1"})}, mdns::ServiceResolved{record("n2", {}, {"10.0.0.2"})},
            mdns::ServiceResolved{record("n3", {}, {"10.0.0.3"})},
            mdns::ServiceResolved{record("n4", {}, {"10.0.0.4"})},  // full: not stored
            mdns::ServiceResolved{record("m1", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.5"}, 3002)},  // for n1
            mdns::ServiceResolved{record("m2", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.6"}, 3002)},  // for n2
            mdns::ServiceRemoved{kType, "n3." + kType},
            mdns::ServiceResolved{record("n5", {}, {"10.0.0.7"})}});  // n3 has gone: room
  std::vector<std::string> names;
  for (const auto& [name, s] : run.map.map) names.push_back(name);
  // The names are compared in the map's own iteration order. n5 is stored although the event cap
  // was already spent, so the cap limits announcements and not what the map learns.
  EXPECT_EQ(names, (std::vector<std::string>{"m1." + kType, "m2." + kType, "n5." + kType}));
  // Seven resolutions arrive and two are announced.
  EXPECT_EQ(run.sink.count("node-discovered"), 2u);
  // The single hook call goes to m1; m2 is stored, but its call exceeds the cap of one per minute.
  EXPECT_EQ(run.master_urls, (std::vector<std::string>{"http://10.0.0.5:3002"}));
}

TEST(MasterRegistration, FailsBeforeTheDaemonAndLeavesTheFlag) {
  // A new map has no mDNS daemon yet, so registration has to fail with an error, and must neither
  // raise the master flag nor leave a record that the lookup could return.
  auto discovery = new_service_map();
  auto r = register_master_service(*discovery, 3002);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mDNS daemon not yet initialised");
  EXPECT_FALSE(discovery->is_master.load());
  EXPECT_FALSE(master_url(*discovery));
}

// Without an organisation (no tag yet) no master record is known, whatever the map holds.
TEST(MasterLookup, NeedsTheOrganisationsTag) {
  ListenerRun run;
  run.over({mdns::ServiceResolved{record("m", {{"type", "master"}, {"tag", kDiscoveryTag}}, {"10.0.0.1"}, 3002)}});
  EXPECT_EQ(master_url(run.map), "http://10.0.0.1:3002");
  // The stored record is untouched and only the tag's source changes, so the differing answer
  // shows that the lookup asks for the tag each time instead of remembering an earlier match.
  set_own_tag(run.map, [] { return std::optional<std::string>(); });
  EXPECT_FALSE(master_url(run.map));
  // Here there is no function to ask, unlike the step before, where one exists and returns
  // nothing; both must give no master.
  set_own_tag(run.map, {});
  EXPECT_FALSE(master_url(run.map));
}

}  // namespace
