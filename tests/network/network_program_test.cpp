// The device network through two real headless programs in one private network namespace, each on its own
// loopback address, with a record this test announces from a daemon of its own: discovery reaches each
// program's event stream, the direct connection by address answers through the bridge, and the
// organisation id stays the same across calls and restarts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/netns.h"
#include "util/org_key.h"

namespace zembra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddressA = "127.0.0.2";
constexpr const char* kAddressB = "127.0.0.3";
constexpr const char* kAnnouncer = "127.0.0.7";

// A TCP listener of the test's own on `address` (port chosen by the system); connections queue unaccepted.
struct TcpListener {
  int fd = -1;
  int port = 0;
  explicit TcpListener(const char* address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpListener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

TEST(DeviceNetworkPrograms, DiscoveryDirectConnectAndOrganisationIdAcrossTwoPrograms) {
  if (!test::in_private_netns())
    return test::rerun_in_private_netns({kAddressA, kAddressB, kAnnouncer});

  test::TempDir home_a;
  const auto started = Clock::now();
  auto a = std::make_unique<test::Program>(test::ProgramOptions{.home = home_a.path(), .env = {{"ZEMBRA_SYNC_ADDR", kAddressA}}});
  test::Program b({.env = {{"ZEMBRA_SYNC_ADDR", kAddressB}}});
  auto bridge_a = std::make_unique<test::BridgeClient>(*a, 20s);
  test::BridgeClient bridge_b(b, 20s);
  ASSERT_FALSE(bridge_a->base.empty()) << "program A printed no UI line";
  ASSERT_FALSE(bridge_b.base.empty()) << "program B printed no UI line";
  auto events_a = std::make_unique<test::EventStream>(bridge_a->base, bridge_a->token);
  test::EventStream events_b(bridge_b.base, bridge_b.token);
  ASSERT_TRUE(events_a->wait_connected(10s * test::kSanitizerSlowdown));
  ASSERT_TRUE(events_b.wait_connected(10s * test::kSanitizerSlowdown));
  const auto streams_ready = Clock::now();

  // A sync node's record, announced by a daemon of the test's own: no addresses given, so the daemon
  // answers with its own address.
  const std::string node_id = "6f1c2a9e-4b7d-4c1e-9a35-0d2e8b7f1a64";
  auto announcer = network::mdns::Daemon::create({.own_address = kAnnouncer});
  ASSERT_TRUE(announcer) << announcer.error().message;
  auto record = network::mdns::make_service(std::string(network::kServiceType), node_id, "6f1c2a9e4b7d4c1e9a350d2e8b7f1a64.local.",
                                            {}, 47321, {{"node_id", node_id}, {"tag", util::org_key::discovery_tag("org-seven")}});
  ASSERT_TRUE(record) << record.error().message;
  const auto announced = Clock::now();
  ASSERT_TRUE((*announcer)->register_service(*record));

  const std::string expected = json::parse(R"({"addresses":["127.0.0.7"],"name":")" + node_id +
                                           R"(._zembra._tcp.local.","port":47321,"type":"unknown"})")
                                   .dump();
  auto discovered = [&](test::EventStream& events, const char* who,
                        const std::string& name) -> std::optional<test::EventStream::Event> {
    auto e = events.wait_for(
        [&](const test::EventStream::Event& e) {
          return e.name == "node-discovered" && e.data.is_object() && e.data.value("name", "") == name;
        },
        15s * test::kSanitizerSlowdown);
    EXPECT_TRUE(e) << "program " << who << " sent no node-discovered for " << name << " within 15 s";
    return e;
  };
  const std::string full_name = node_id + "._zembra._tcp.local.";
  auto seen_a = discovered(*events_a, "A", full_name);
  auto seen_b = discovered(events_b, "B", full_name);
  ASSERT_TRUE(seen_a && seen_b);
  EXPECT_EQ(seen_a->data.dump(), expected);
  EXPECT_EQ(seen_b->data.dump(), expected);

  // A second node once both programs browse for certain: announced with its address, and with a "type".
  auto second = network::mdns::make_service(std::string(network::kServiceType), "node-second", "nodesecond.local.",
                                            {kAnnouncer}, 47321, {{"node_id", "node-second"}, {"type", "worker"}});
  ASSERT_TRUE(second) << second.error().message;
  const auto announced_second = Clock::now();
  ASSERT_TRUE((*announcer)->register_service(*second));
  auto second_a = discovered(*events_a, "A", "node-second._zembra._tcp.local.");
  auto second_b = discovered(events_b, "B", "node-second._zembra._tcp.local.");
  ASSERT_TRUE(second_a && second_b);
  EXPECT_EQ(second_a->data.dump(),
            R"({"addresses":["127.0.0.7"],"name":"node-second._zembra._tcp.local.","port":47321,"type":"worker"})");
  EXPECT_EQ(second_b->data, second_a->data);

  // Reported, not asserted: how long a discovery round takes on loopback.
  std::printf("[discovery] programs started to event streams open: %lld ms\n", ms_between(started, streams_ready));
  std::printf("[discovery] first record (programs may still be starting their browse) to node-discovered: "
              "program A %lld ms, program B %lld ms\n",
              ms_between(announced, seen_a->at), ms_between(announced, seen_b->at));
  std::printf("[discovery] second record (both browsing) to node-discovered: program A %lld ms, program B %lld ms\n",
              ms_between(announced_second, second_a->at), ms_between(announced_second, second_b->at));

  // The direct connection by address: a listener of the test's own on B's address.
  {
    TcpListener listener(kAddressB);
    const std::string target = std::string(kAddressB) + ":" + std::to_string(listener.port);
    auto [status, reply] = bridge_a->call("connect_direct_ip", {{"ip", kAddressB}, {"port", listener.port}});
    EXPECT_EQ(status, 200) << reply.dump();
    EXPECT_TRUE(reply.is_null()) << reply.dump();
    auto direct = events_a->wait_for(
        [](const test::EventStream::Event& e) { return e.name == "node-discovered" && e.data.value("type", "") == "direct_ip_fallback"; },
        5s * test::kSanitizerSlowdown);
    ASSERT_TRUE(direct) << "no direct_ip_fallback event on program A";
    EXPECT_EQ(direct->data.dump(), json::parse(R"({"addresses":["127.0.0.3"],"name":"direct-)" + target + R"(","port":)" +
                                               std::to_string(listener.port) + R"(,"type":"direct_ip_fallback"})")
                                       .dump());
    // The same port once nothing listens there any more: refused at once.
    listener.close();
    const auto refused = bridge_a->refused("connect_direct_ip", {{"ip", kAddressB}, {"port", listener.port}});
    EXPECT_EQ(refused, "DIRECT_CONNECT_FAILED: Could not reach " + target + " — Connection refused");
  }

  // The organisation id: made once, the same on every call and after a restart on the same home folder.
  const json org = bridge_a->ok("get_org_id");
  ASSERT_TRUE(org.is_string()) << org.dump();
  EXPECT_NE(org.get<std::string>().find('-'), std::string::npos) << org.dump();  // a UUID, not an error text
  EXPECT_EQ(bridge_a->ok("get_org_id"), org);
  const json org_b = bridge_b.ok("get_org_id");
  EXPECT_TRUE(org_b.is_string()) << org_b.dump();

  events_a.reset();
  bridge_a.reset();
  a.reset();
  test::Program again({.home = home_a.path(), .env = {{"ZEMBRA_SYNC_ADDR", kAddressA}}});
  test::BridgeClient bridge_again(again, 20s);
  ASSERT_FALSE(bridge_again.base.empty()) << "program A printed no UI line after its restart";
  EXPECT_EQ(bridge_again.ok("get_org_id"), org);
  (*announcer)->shutdown();
}

std::vector<std::string> crash_reports(const std::filesystem::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& f : std::filesystem::directory_iterator(home / ".local/share/com.vovureva.app/crashes", ec))
    out.push_back(test::read_file(f.path()));
  return out;
}

// The program ended (SIGTERM) at moments of its first seconds, counted from its "UI:" line, while the
// test's daemon changes its record every 50 ms (the program's listener resolves and emits all the while):
// the daemon's creation, the browse and the listener's thread end with the program, which exits with
// status 0 and leaves no crash report.
TEST(DeviceNetworkPrograms, EndingWhileDiscoveryRunsLeavesNoCrash) {
  if (!test::in_private_netns())
    return test::rerun_in_private_netns({kAddressA, kAnnouncer});
  auto announcer = network::mdns::Daemon::create({.own_address = kAnnouncer});
  ASSERT_TRUE(announcer) << announcer.error().message;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int n = 0; !done.load(); ++n) {
      auto r = network::mdns::make_service(std::string(network::kServiceType), "node-churn", "nodechurn.local.", {},
                                           47321, {{"node_id", "node-churn"}, {"n", std::to_string(n)}});
      if (r) (void)(*announcer)->register_service(*r);
      std::this_thread::sleep_for(50ms);
    }
  });
  // -1: once the program's event stream has carried the churning record (the listener is emitting).
  for (int after_ms : {0, 50, 200, 500, 1000, 2000, -1}) {
    SCOPED_TRACE(after_ms < 0 ? std::string("SIGTERM after the first node-discovered")
                              : "SIGTERM " + std::to_string(after_ms) + " ms after the UI line");
    test::Program p({.env = {{"ZEMBRA_SYNC_ADDR", kAddressA}}});
    ASSERT_TRUE(p.child);
    auto [base, token] = p.ui();
    ASSERT_FALSE(base.empty()) << "the program printed no UI line";
    if (after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    } else {
      test::EventStream events(base, token);
      auto seen = events.wait_for([](const test::EventStream::Event& e) { return e.name == "node-discovered"; },
                                  15s * test::kSanitizerSlowdown);
      ASSERT_TRUE(seen) << "the program sent no node-discovered within 15 s";
    }
    ASSERT_TRUE(p.child->signal(SIGTERM)) << "the program ended by itself";
    const auto limit = 30s * test::kSanitizerSlowdown;
    auto exit = p.child->wait_for(limit);
    ASSERT_TRUE(exit.has_value()) << "the program did not end within " << limit.count() << " s";
    EXPECT_EQ(exit->code, std::optional<int>(0)) << "signal " << exit->signal.value_or(0);
    auto reports = crash_reports(p.home);
    EXPECT_TRUE(reports.empty()) << reports.front();
    p.child.reset();
    if (HasFailure()) break;
  }
  done = true;
  churn.join();
  (*announcer)->shutdown();
}

}  // namespace
}  // namespace zembra
