// A hostile host on the LAN against one device's sync transport and master traffic, in a private network
// namespace: the device listens at 127.0.0.2 with a real replica, the hostile host works from 127.0.0.9.
// Each row is one attack and what must hold after it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "crsql/replica.h"
#include "network/heartbeat.h"
#include "network/queue_flush.h"
#include "offline_queue/offline_queue.h"
#include "platform/log.h"
#include "support/channel_peer.h"
#include "support/netns.h"
#include "support/program_env.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "sync_exchange/exchange_support.h"
#include "sync_exchange/push.h"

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

}  // namespace
}  // namespace zembra
