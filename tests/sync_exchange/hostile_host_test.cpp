// A hostile host on the LAN against one device's sync transport and master traffic, in a private network
// namespace: the device listens at 127.0.0.2 with a real replica, the hostile host works from 127.0.0.9.
// Each row is one attack and what must hold after it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "crsql/replica.h"
#include "network/discovery.h"
#include "network/heartbeat.h"
#include "network/mdns/daemon.h"
#include "network/queue_flush.h"
#include "offline_queue/offline_queue.h"
#include "platform/log.h"
#include "support/channel_peer.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/program_env.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "sync_exchange/exchange_support.h"
#include "sync_exchange/push.h"
#include "util/org_key.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kOrg = "9d1e4c2a-5b6f-4a70-8c9d-0e1f2a3b4c5d";
constexpr const char* kDevice = "127.0.0.2";
constexpr const char* kHostile = "127.0.0.9";

// A listener of the organisation at the device's address over `pool`.
struct DeviceListener {
  std::uint16_t port = 0;
  std::function<void()> stop;
  DeviceListener(db::DbPool pool, tcp_sync::ListenerOptions options = {}) {
    std::promise<std::pair<std::uint16_t, std::function<void()>>> ready;
    options.bind_address = kDevice;
    options.port = 0;
    options.on_listening = [&ready](std::uint16_t p, std::function<void()> s) { ready.set_value({p, std::move(s)}); };
    platform::shared_runtime().spawn([pool = std::move(pool), options = std::move(options)]() mutable {
      return tcp_sync::run_listener(kOrg, std::move(pool), std::move(options));
    });
    auto got = ready.get_future().get();
    port = got.first;
    stop = got.second;
  }
  ~DeviceListener() { stop(); }
};

// A TCP connection from the hostile host's address.
tcp::socket hostile_socket(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io, tcp::v4());
  s.bind({asio::ip::make_address(kHostile), 0});
  s.connect({asio::ip::make_address(kDevice), port});
  return s;
}

// Everything until the peer closes (at most 5 s).
std::string drain(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  asio::error_code ec;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the allocator itself may keep resident beyond what the code holds at its peak: the sanitizers'
// allocator keeps freed blocks in its quarantine (256 MiB by default) instead of reusing them, and maps a
// shadow byte for every 8 bytes in use. Nothing under glibc's allocator.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t allocator_slack_mib(std::size_t peak_mib) { return 256 + peak_mib / 8; }
#else
constexpr std::size_t allocator_slack_mib(std::size_t) { return 0; }
#endif

class HostileHost : public ::testing::Test {
 protected:
  std::int64_t tags(test::Replica& r) { return (*r.pool.query_value("SELECT COUNT(*) FROM tags"))->as_int(); }
  // A change set of `a_` (everything it holds) as the sync transport's frame body.
  std::string change_set() {
    records::SyncPayload payload{kOrg, "node-a", {}};
    auto conn = a_.pool.acquire();
    auto st = (*conn)->prepare(test::kChangesSql);
    EXPECT_TRUE(st->bind(1, 0));
    payload.changes = *records::crsql_changes_from_rows(st->handle());
    return records::to_json(payload);
  }

  test::TempDir dir_;
  test::Replica a_ = test::Replica::open(dir_.path() / "a.db");
  test::Replica b_ = test::Replica::open(dir_.path() / "b.db");
};

TEST_F(HostileHost, AttacksFromTheLan) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({kDevice, kHostile}, 120 * test::kSanitizerSlowdown);
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000'), ('blue', '0000ff')");

  struct Attack {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"a peer with a copied tag but no key sends a change set: nothing read, nothing applied",
       [&] {
         DeviceListener device(b_.pool);
         asio::io_context io;
         auto s = hostile_socket(io, device.port);
         asio::write(s, asio::buffer(test::frame(change_set())));  // in clear, the right organisation id
         EXPECT_EQ(drain(s), "") << "no reply";
         auto forged = test::ChannelConn::connect(device.port, "copied-tag-no-key", kDevice);
         EXPECT_FALSE(forged) << "a key other than the organisation's is refused";
         EXPECT_EQ(tags(b_), 0);
       }},
      {"a peer with a copied tag but no key is pushed to: it receives nothing",
       [&] {
         std::atomic<int> frames{0};
         test::StandInPeer hostile("copied-tag-no-key", [&](test::ChannelConn& c) {
           if (c.read_frame()) ++frames;
         });
         auto r = test::run_task(tcp_sync::push_changes(a_.pool, "127.0.0.1", hostile.port(), kOrg, "node-a", 0));
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().message.find("handshake with 127.0.0.1:"), std::string::npos) << r.error().message;
         EXPECT_EQ(frames, 0);
       }},
      {"a captured sync frame replayed: refused",
       [&] {
         // A real push to one device, recorded on the wire by the hostile host that relays it...
         DeviceListener first(b_.pool);
         asio::io_context io;
         tcp::acceptor relay(io, {asio::ip::make_address(kHostile), 0});
         std::string captured;
         std::thread relay_thread([&] {
           tcp::socket in(io);
           relay.accept(in);
           tcp::socket out(io);
           out.connect({asio::ip::make_address(kDevice), first.port});
           in.non_blocking(true);
           out.non_blocking(true);
           char buf[16384];
           for (bool open = true; open;) {
             std::this_thread::sleep_for(1ms);
             asio::error_code ec;
             std::size_t n = in.read_some(asio::buffer(buf), ec);
             if (n > 0) {
               captured.append(buf, n);
               asio::write(out, asio::buffer(buf, n));
             } else if (ec && ec != asio::error::would_block) {
               open = false;
             }
             n = out.read_some(asio::buffer(buf), ec);
             if (n > 0) asio::write(in, asio::buffer(buf, n), ec);
             else if (ec && ec != asio::error::would_block) open = false;
           }
         });
         auto pushed = test::run_task(tcp_sync::push_changes(a_.pool, kHostile, relay.local_endpoint().port(), kOrg,
                                                             "node-a", 0));
         relay_thread.join();
         ASSERT_TRUE(pushed) << pushed.error().message;
         EXPECT_EQ(tags(b_), 2);
         ASSERT_FALSE(captured.empty());
         // ... then played back byte for byte to another device of the organisation.
         test::Replica c = test::Replica::open(dir_.path() / "c.db");
         DeviceListener second(c.pool);
         auto s = hostile_socket(io, second.port);
         asio::write(s, asio::buffer(captured));
         (void)drain(s);
         EXPECT_EQ(tags(c), 0);
       }},
      {"eight trickling sync connections while a real change set applies",
       [&] {
         DeviceListener device(b_.pool, {.handshake_limit = 2s});
         asio::io_context io;
         std::vector<tcp::socket> trickling;
         for (int i = 0; i < 8; ++i) trickling.push_back(hostile_socket(io, device.port));
         std::atomic<bool> stop{false};
         std::thread trickle([&] {
           while (!stop) {
             for (auto& s : trickling) {
               asio::error_code ec;
               const char byte = 0x16;
               asio::write(s, asio::buffer(&byte, 1), ec);
             }
             std::this_thread::sleep_for(200ms);
           }
         });
         const auto start = std::chrono::steady_clock::now();
         auto pushed = test::run_task(tcp_sync::push_changes(a_.pool, kDevice, device.port, kOrg, "node-a", 0));
         const auto took = std::chrono::steady_clock::now() - start;
         stop = true;
         trickle.join();
         ASSERT_TRUE(pushed) << pushed.error().message;
         EXPECT_LT(took, 1500ms);
         EXPECT_EQ(tags(b_), 2);
       }},
      {"a 64 MiB frame of [{},{},...] from a peer with the key: refused within a bounded peak",
       [&] {
         log::Capture cap;
         test::Replica d = test::Replica::open(dir_.path() / "d.db");
         DeviceListener device(d.pool);
         std::string body = R"({"org_id":")" + kOrg + R"(","node_id":"x","changes":[)";
         const std::size_t target = tcp_sync::kMaxFrameBytes - 16;
         body.reserve(target + 16);
         while (body.size() + 4 < target) body += "{},";
         body += "{}]}";
         auto c = test::ChannelConn::connect(device.port, kOrg, kDevice);
         ASSERT_TRUE(c);
         reset_peak_resident();
         const std::size_t before = peak_resident_kib();
         c->write(test::frame(body));
         c->finish_writing();
         EXPECT_EQ(c->read_all(), "");
         const std::size_t grown_mib = (peak_resident_kib() - before) / 1024;
         EXPECT_LT(grown_mib, 400u + allocator_slack_mib(400)) << "the frame's tree would take gigabytes";
         // The refusal is logged by the listener's task, which may come after the connection is closed.
         EXPECT_TRUE(test::eventually([&] { return cap.contains("frame too complex"); },
                                      std::chrono::seconds(5) * test::kSanitizerSlowdown, 20ms))
             << grown_mib;
         EXPECT_EQ(tags(d), 0);
       }},
      {"a fake master over heartbeat and discovery: no row leaves, the queue stays",
       [&] {
         auto& pool = b_.pool;
         ASSERT_TRUE(pool.execute("CREATE TABLE IF NOT EXISTS offline_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                  "operation TEXT NOT NULL, op_type TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
                                  "(datetime('now')), retry_count INTEGER NOT NULL DEFAULT 0)"));
         ASSERT_TRUE(offline_queue::enqueue(pool, "chat_write", "secret"));
         // It answers 503 three times, then 204, as plain HTTP and behind a channel of its own key.
         test::StubServer fake(kHostile);
         fake.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 204}});
         fake.on("POST", "/api/v1/sync/replay", {.status = 204});
         test::ChannelFront fake_channel(fake.port(), "another-key", kHostile);
         // Even as a known peer's address.
         const offline_queue::MasterAccess access{
             .credentials = [] { return network::channel::credentials_for(kOrg); },
             .is_peer = [](const std::string& a) { return a == kHostile; }};
         for (const std::string url : {fake.url(), fake_channel.url()}) {
           auto services = std::make_shared<network::SharedServiceMap>();
           network::DiscoveredService m;
           m.fullname = "fake._zembra._tcp.local.";
           m.txt = {{"type", "master"}};
           m.addresses = {kHostile};
           m.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
           services->map[m.fullname] = m;
           network::Heartbeat hb({.services = services, .flush = offline_queue::heartbeat_flush(pool, access),
                                  .credentials = access.credentials, .request_timeout = 500ms});
           for (int i = 0; i < 5; ++i) test::run_task(hb.check());
           EXPECT_FALSE(hb.last_seen().has_value()) << url;
           auto direct = offline_queue::flush_queue(pool, url, access);  // the command with a URL, discovery
           EXPECT_FALSE(direct) << url;
         }
         EXPECT_EQ(fake.count("/api/v1/sync/replay"), 0u);
         EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM offline_queue WHERE retry_count = 0"))->as_int(), 1);
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.run();
  }
}

// The same hostile host against two real programs of the organisation, A at 127.0.0.2 and B at 127.0.0.3,
// that sync all along: each row is one attack and what must hold after it, and after each row a change
// made on A arrives at B within 10 s.
namespace programs {

using nlohmann::json;
using test::BridgeClient;
using test::Program;
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
const auto kWait = 60s * test::kSanitizerSlowdown;

test::ProgramOptions device(const std::string& address) {
  return {.env = {{"ZEMBRA_SYNC_ADDR", address}, {"ZEMBRA_SYNC_REQUERY_SECS", "2"}}};
}

std::int64_t documents(BridgeClient& b) { return test::vault_documents(b); }

bool synced_with_one_peer(BridgeClient& b) {
  const json s = b.ok("get_sync_status");
  return s.value("status", "") == "synced" && s.value("peer_count", 0) == 1;
}

}  // namespace programs

TEST(HostileHostOnPrograms, AttacksWhileTwoProgramsSync) {
  using namespace programs;
  if (!test::in_private_netns())
    return test::rerun_in_private_netns({kA, kB, kHostile}, 240 * test::kSanitizerSlowdown);
  Program a(device(kA)), b(device(kB));
  BridgeClient ca(a, 20s), cb(b, 20s);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";
  test::EventStream events(ca.base, ca.token);
  ASSERT_TRUE(events.wait_connected(10s));
  test::join_organisation(ca, kOrg);
  test::join_organisation(cb, kOrg);
  const std::string node_b = cb.ok("get_node_id").get<std::string>();
  for (BridgeClient* c : {&ca, &cb})
    ASSERT_TRUE(test::eventually([&] { return synced_with_one_peer(*c); }, kWait, 200ms)) << c->ok("get_sync_status").dump();
  // The first PIN and the unlock both turned sync on, and the log says nothing of a port it could not bind.
  for (Program* p : {&a, &b}) EXPECT_EQ(test::program_log(p->home).find("Failed to bind port"), std::string::npos);

  // A change on A (a folder of one file indexed there), seen on B within 10 s of A holding it.
  test::TempDir folders;
  std::int64_t changes = 0;
  auto change_arrives = [&] {
    ++changes;
    const auto folder = folders / ("change-" + std::to_string(changes));
    test::write_file(folder / "note.txt", "Change " + std::to_string(changes) + " of the harbour ledger.");
    auto [status, report] = ca.call("vault_index_folder", {{"path", folder.string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(test::eventually([&] { return documents(ca) == changes; }, kWait, 100ms)) << documents(ca);
    EXPECT_TRUE(test::eventually([&] { return documents(cb) == changes; }, 10s * test::kSanitizerSlowdown, 100ms))
        << "B holds " << documents(cb) << " of " << changes;
  };
  change_arrives();

  struct Attack {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"a master record with the tag at B's address and a closed port, changed and announced again and again: "
       "A's queue keeps every row",
       [&] {
         for (int i = 0; i < 3; ++i)
           ASSERT_EQ(ca.send("offline_queue_enqueue", {{"opType", "chat_write"}, {"operation", "row " + std::to_string(i)}})
                         .first,
                     200);
         auto announcer = network::mdns::Daemon::create({.own_address = kHostile});
         ASSERT_TRUE(announcer) << announcer.error().message;
         const std::string master = "zembra-master." + std::string(network::kServiceType);
         auto resolutions = [&] {
           std::size_t n = 0;
           for (const auto& e : events.events())
             if (e.name == "node-discovered" && e.data.value("name", "") == master) ++n;
           return n;
         };
         const std::size_t before = resolutions();
         for (int i = 0; i < 5; ++i) {
           auto record = network::mdns::make_service(
               std::string(network::kServiceType), "zembra-master", "zembra-master.local.", {kB}, 1,
               {{"version", "2.0.0"}, {"type", "master"}, {"tag", util::org_key::discovery_tag(kOrg)},
                {"seq", std::to_string(i)}});
           ASSERT_TRUE(record) << record.error().message;
           ASSERT_TRUE((*announcer)->register_service(*record));
           ASSERT_TRUE(test::eventually([&] { return resolutions() >= before + i + 1; }, 15s, 50ms))
               << "A resolved the fake master " << resolutions() - before << " times";
         }
         // The one flush it started (the pace) reached nobody: no row counted as tried.
         EXPECT_TRUE(test::eventually(
             [&] {
               return a.errors().find("[mDNS] offline-queue flush failed: master 127.0.0.3 not reached, nothing "
                                      "replayed") != std::string::npos;
             },
             15s, 50ms))
             << a.errors();
         // Nor do flushes asked for by hand, however many.
         for (int i = 0; i < 4; ++i)
           EXPECT_NE(ca.refused("offline_queue_flush", {{"masterUrl", "http://127.0.0.3:1"}}).find("not reached"),
                     std::string::npos);
         EXPECT_EQ(ca.ok("offline_queue_status").value("depth", -1), 3);
         for (const auto& e : events.events())
           if (e.name == "SYNC_RESTORED") ADD_FAILURE() << "a replay reported: " << e.data.dump();
         (*announcer)->shutdown();
       }},
      {"a guessed short organisation id: refused on every device, with the rule; the organisation keeps its id",
       [&] {
         for (BridgeClient* c : {&ca, &cb})
           for (const char* weak : {"acme", "org-1", "0123456789abcdef0123456789abcdef"})
             EXPECT_EQ(c->refused("config_set", {{"key", "org_id"}, {"value", weak}}),
                       "WEAK_ORG_ID: " + std::string(util::org_key::kOrgIdRule))
                 << weak;
         EXPECT_EQ(ca.ok("config_get", {{"key", "org_id"}}), kOrg);
         EXPECT_FALSE(ca.ok("get_sync_status").contains("org_id_problem"));
       }},
      {"one packet: a goodbye for B from the hostile host, then 300 names that never resolve: A keeps B",
       [&] {
         test::MdnsResponder hostile(kHostile);
         const std::string type(network::kServiceType);
         std::vector<network::mdns::ResourceRecord> records;
         auto goodbye = test::rr(type, network::mdns::kPtr, 0);
         goodbye.target = node_b + "." + type;
         records.push_back(goodbye);
         for (int i = 0; i < 300; ++i) {
           auto ghost = test::rr(type, network::mdns::kPtr, 4500);
           ghost.target = "g" + std::to_string(i) + "." + type;
           records.push_back(ghost);
         }
         hostile.send(test::response(records));
         // A read it (its daemons count the forged goodbye as another host's), and B is still its peer.
         EXPECT_TRUE(test::eventually(
             [&] {
               return test::program_log(a.home).find("from a host other than the one that announced it") !=
                      std::string::npos;
             },
             10s, 50ms));
         EXPECT_TRUE(synced_with_one_peer(ca)) << ca.ok("get_sync_status").dump();
         const json peers = ca.ok("get_sync_peers");
         ASSERT_EQ(peers.size(), 1u) << peers.dump();
         EXPECT_EQ(peers[0]["host_addr"], kB);
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.run();
    change_arrives();
    EXPECT_TRUE(synced_with_one_peer(ca)) << ca.ok("get_sync_status").dump();
  }
}

}  // namespace
}  // namespace zembra
