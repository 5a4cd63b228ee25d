// A hostile host on the LAN against one device's sync transport and master traffic, in a private network
// namespace: the device listens at 127.0.0.2 with a real replica, the hostile host works from 127.0.0.9.
// Each row is one attack and what must hold after it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <future>
#include <poll.h>
#include <thread>

#include "crsql/replica.h"
#include "db/db_fixture.h"
#include "network/channel/statement.h"
#include "network/discovery.h"
#include "network/p2p.h"
#include "network/quic/quic.h"
#include "network/heartbeat.h"
#include "network/mdns/daemon.h"
#include "network/queue_flush.h"
#include "offline_queue/offline_queue.h"
#include "peer_sync/service.h"
#include "platform/log.h"
#include "support/channel_peer.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/program_env.h"
#include "support/run_task.h"
#include "support/stalling_relay.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "sync_exchange/exchange_support.h"
#include "sync_exchange/push.h"
#include "util/org_key.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The organisation's id is also the source of its secrets here: the channel credentials, the file
// transfer key and the discovery tag are each computed from it. A connection opened with this
// string therefore plays a peer that has the key, while one opened with some other string plays a
// host that has at most copied the tag from an announcement.
const std::string kHostOrg = "9d1e4c2a-5b6f-4a70-8c9d-0e1f2a3b4c5d";
constexpr const char* kDevice = "127.0.0.2";
// Both addresses are loopback, so one process can play both hosts. What tells them apart is the
// source address, which is why the hostile sockets below bind explicitly before they connect.
constexpr const char* kHostile = "127.0.0.9";

// A listener of the organisation at the device's address over `pool`.
struct DeviceListener {
  // The port the kernel picked, since the options ask for port 0. It is set before the constructor
  // returns, so rows can connect at once.
  std::uint16_t port = 0;
  std::function<void()> stop;
  // Starts run_listener on the shared runtime and blocks until on_listening hands back the port
  // and a stop function. The caller's bind address, port and on_listening are overwritten, while
  // other options such as handshake_limit or exchange pass through. Call it from a thread the
  // runtime does not need, because the wait is a plain future get.
  DeviceListener(db::DbPool pool, tcp_sync::ListenerOptions options = {}) {
    std::promise<std::pair<std::uint16_t, std::function<void()>>> ready;
    options.bind_address = kDevice;
    options.port = 0;
    // The promise is captured by reference, as it lives on the constructor's stack. The get below
    // is what keeps that frame alive until the listener has reported.
    options.on_listening = [&ready](std::uint16_t p, std::function<void()> s) { ready.set_value({p, std::move(s)}); };
    // The lambda is mutable so that pool and options can be moved on into run_listener; const
    // captures would be copied instead.
    platform::shared_runtime().spawn([pool = std::move(pool), options = std::move(options)]() mutable {
      return tcp_sync::run_listener(kHostOrg, std::move(pool), std::move(options));
    });
    auto got = ready.get_future().get();
    port = got.first;
    stop = got.second;
  }
  // Runs at the end of the row, including when an ASSERT leaves it early, so a listener is told to
  // stop before the replicas declared ahead of it are destroyed.
  ~DeviceListener() { stop(); }
};

// A TCP connection from the hostile host's address.
tcp::socket hostile_socket(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io, tcp::v4());
  // The bind must come before the connect, otherwise the kernel chooses the source address and the
  // device would not see the hostile one. Port 0 leaves the local port to the kernel. These
  // overloads throw, so a failed setup ends the row and is not mistaken for a refusal.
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
    // The bytes are appended before the error is looked at, so whatever arrived ahead of the close
    // is kept. An empty result means that the peer closed without a word.
    out.append(buf, n);
    if (ec) return out;
  }
}

// Reads the VmHWM line, the highest resident size of this process in KiB. The substr skips the six
// characters of the label, and stoul then passes over the blanks and stops at the unit. A missing
// line gives 0. Device and hostile host share the process, so the figure covers both ends.
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. Without it an
// earlier row's higher peak would hide the growth a later row wants to measure.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Thirty-two connections from sixteen addresses (127.0.1.1 to .16) to `address`:`port`, each sending a TLS
// record header and then nothing; one the device closes is opened again, until the flood is dropped.
struct SilentFlood {
  std::atomic<bool> stop{false};
  // Counts successful openings, reopened connections included, so it keeps rising while the device
  // closes them. Rows wait for 32 to know that the flood is under way before they start timing.
  std::atomic<int> opened{0};
  std::thread thread;
  // The thread walks 32 slots in passes, about 20 ms apart. A filled slot is probed and emptied if
  // the device has closed it; an empty one is connected again in the same pass, so a place the
  // device frees is contested almost at once.
  SilentFlood(std::string address, std::uint16_t port) {
    thread = std::thread([this, address = std::move(address), port] {
      asio::io_context io;
      // An empty optional marks a slot to open. The vector is declared after the io_context, so
      // the sockets are destroyed before the context they belong to.
      std::vector<std::optional<tcp::socket>> held(32);
      const char header[5] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a TLS record header, then silence
      while (!stop) {
        for (std::size_t i = 0; i < held.size(); ++i) {
          auto& s = held[i];
          if (s) {  // closed by the device: opened again
            char b;
            // A probe that does not wait: 0 means the device closed, EAGAIN or EWOULDBLOCK means
            // the connection is open and quiet, and other errors mean it is gone. The socket
            // itself is in blocking mode, so without MSG_DONTWAIT the first quiet connection would
            // hold up the whole pass.
            const ssize_t n = ::recv(s->native_handle(), &b, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) s.reset();
          }
          if (s) continue;
          asio::error_code ec;
          s.emplace(io, tcp::v4());
          s->bind({asio::ip::make_address(fmt::format("127.0.1.{}", i / 2 + 1)), 0}, ec);
          if (!ec) s->connect({asio::ip::make_address(address), port}, ec);
          if (!ec) asio::write(*s, asio::buffer(header), ec);
          // A failure in bind, connect or write empties the slot, and the next pass tries again.
          // The error code is carried through the three steps, so a later one is skipped once an
          // earlier one has failed.
          if (ec) s.reset();
          else ++opened;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Can be called more than once: a row ends the flood itself before comparing the replicas, and
  // the destructor calls it again and finds nothing to join.
  void end() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~SilentFlood() { end(); }
};


// What the allocator itself may keep resident beyond what the code holds at its peak: the sanitizers'
// allocator keeps freed blocks in its quarantine (256 MiB by default) instead of reusing them, and maps a
// shadow byte for every 8 bytes in use. Nothing under glibc's allocator.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t allocator_slack_mib(std::size_t peak_mib) { return 256 + peak_mib / 8; }
#else
// Zero keeps the memory limits strict in an ordinary build. Under the address sanitizer the other
// definition applies: for a limit of 400 MiB it adds 256 + 400 / 8 = 306, so the row accepts
// growth below 706 MiB.
constexpr std::size_t allocator_slack_mib(std::size_t) { return 0; }
#endif

// A TCP relay on the hostile host: every connection to it is carried to `target_port` of the device, bytes
// both ways, until either side closes.
class Relay {
 public:
  // One thread accepts and a further thread carries each accepted connection. The acceptor is
  // already listening when the constructor body runs, so port() can be used as soon as the object
  // exists.
  explicit Relay(std::uint16_t target_port) : target_port_(target_port) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket in(io_);
        asio::error_code ec;
        acceptor_.accept(in, ec);
        // Looks at done_ after accept returns, because the destructor wakes this thread with a
        // connection of its own. That last connection is dropped here and not carried to the
        // device.
        if (ec || done_) return;
        pumps_.emplace_back([this, in = std::move(in)]() mutable { pump(std::move(in)); });
      }
    });
  }
  // The order matters. done_ is set first, then a connection to the relay's own port releases the
  // blocked accept. The accepting thread is joined before pumps_ is walked, since it is the one
  // that appends to it. Joining a pump may take until its connection closes or its 10 s poll runs
  // out.
  ~Relay() {
    done_ = true;
    asio::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Opens a connection to the device from the hostile address and copies bytes until an end
  // closes. Returning destroys both sockets, so a close on one side reaches the other. The device
  // sees this connection's addresses, not those the first side used, and that difference is what
  // the rows rely on.
  void pump(tcp::socket in) {
    asio::io_context io;
    tcp::socket out(io, tcp::v4());
    asio::error_code ec;
    out.bind({asio::ip::make_address(kHostile), 0}, ec);
    out.connect({asio::ip::make_address(kDevice), target_port_}, ec);
    if (ec) return;
    const int a = in.native_handle(), b = out.native_handle();
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // Ends the pump on an error and also after 10 s with no bytes either way, so an idle
      // connection cannot keep the destructor waiting for good.
      if (::poll(fds, 2, 10'000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are let through as well, so that the recv below reports the close or
        // the error and ends the loop. Skipping them would make poll return at once, over and
        // over.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would end
        // the whole test process. A short send also ends the pump, since going on would leave a
        // hole in the stream.
        if (::send(i == 0 ? b : a, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  asio::io_context io_;
  // Initialised after io_, which it needs, and before the constructor body starts the thread that
  // accepts on it. Moving it above io_ would break that.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address(kHostile), 0)};
  std::uint16_t target_port_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// For rows that need a known peer in a replica. IF NOT EXISTS lets it run whether or not the
// replica's schema already has the table.
const char* kSyncPeers =
    "CREATE TABLE IF NOT EXISTS sync_peers (node_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, display_name TEXT, "
    "host_addr TEXT, port INTEGER, last_seen_at INTEGER, is_self BOOLEAN NOT NULL DEFAULT FALSE)";

// Holds the two replicas the rows share: a_ is the device that pushes, b_ the one most early rows
// aim at. Their contents carry over from row to row, so the order of the table matters; rows that
// need an empty receiver of their own open a further replica.
class HostileHost : public test::DbTest {
 protected:
  std::int64_t tags(test::Replica& r) { return (*r.pool.query_value("SELECT COUNT(*) FROM tags"))->as_int(); }
  // A change set of `a_` (everything it holds) as the sync transport's frame body.
  std::string change_set() {
    records::SyncPayload payload{kHostOrg, "node-a", {}};
    auto conn = a_.pool.acquire();
    auto st = (*conn)->prepare(test::kChangesSql);
    // Binds 0 as the lower bound of the change query, which is what makes the set hold everything
    // a_ has.
    EXPECT_TRUE(st->bind(1, 0));
    payload.changes = *records::crsql_changes_from_rows(st->handle());
    return records::to_json(payload);
  }

  // Declared before the replicas, so it is destroyed after them and their database files are
  // closed by the time the folder goes.
  test::TempDir dir_;
  test::Replica a_ = test::Replica::open(dir_.path() / "a.db");
  test::Replica b_ = test::Replica::open(dir_.path() / "b.db");
};

TEST_F(HostileHost, AttacksFromTheLan) {
  // Outside a private namespace the test hands itself over to a second run inside one, passing the
  // addresses that run needs, and returns. The rest of the body therefore runs only where these
  // addresses exist and nothing else listens.
  if (!test::in_private_netns()) return test::rerun_in_private_netns({kDevice, kHostile});
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000'), ('blue', '0000ff')");

  // A row is a lambda, so a failed ASSERT leaves that row alone and the loop at the end goes on to
  // the next. The rows capture the fixture by reference.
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
         // The frame is well formed and names the right organisation, so the missing channel is
         // the one thing wrong with it. If it were applied, b_ would hold two tags, which the
         // count below would show.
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
         auto r = test::run_task(tcp_sync::push_changes(a_.pool, "127.0.0.1", hostile.port(), kHostOrg, "node-a", 0));
         ASSERT_FALSE(r);
         // Checks where the push failed as well as that it failed: an error from connecting, for
         // instance, would also leave the frame count at zero and prove nothing about the key.
         EXPECT_NE(r.error().message.find("handshake with 127.0.0.1:"), std::string::npos) << r.error().message;
         EXPECT_EQ(frames, 0);
       }},
      {"a push relayed by the hostile host: refused, and what it recorded replayed applies nothing",
       [&] {
         // A real push to one device, recorded on the wire by the hostile host that relays it: the device
         // sees the relay's connection, not the pusher's, and refuses it before the change set is sent...
         DeviceListener first(b_.pool);
         asio::io_context io;
         tcp::acceptor relay(io, {asio::ip::make_address(kHostile), 0});
         std::string captured;
         std::thread relay_thread([&] {
           tcp::socket in(io);
           relay.accept(in);
           tcp::socket out(io);
           out.connect({asio::ip::make_address(kDevice), first.port});
           // One thread serves both directions, so neither read may block while the other side has
           // bytes waiting. would_block then means nothing to carry yet, and any other error means
           // that the side has closed.
           in.non_blocking(true);
           out.non_blocking(true);
           char buf[16384];
           for (bool open = true; open;) {
             std::this_thread::sleep_for(1ms);
             asio::error_code ec;
             std::size_t n = in.read_some(asio::buffer(buf), ec);
             if (n > 0) {
               // Records the direction from pusher to device alone, as that is what gets played
               // back below.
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
         auto pushed = test::run_task(tcp_sync::push_changes(a_.pool, kHostile, relay.local_endpoint().port(), kHostOrg,
                                                             "node-a", 0));
         // Joined before the first ASSERT. An early return with the thread still joinable would
         // call std::terminate and take down the remaining rows too.
         relay_thread.join();
         ASSERT_FALSE(pushed);
         EXPECT_TRUE(network::channel::is_identity_failure(pushed.error())) << pushed.error().message;
         EXPECT_EQ(tags(b_), 0);
         // An empty recording would make the replay below pass without testing anything.
         ASSERT_FALSE(captured.empty());
         // ... then played back byte for byte to another device of the organisation.
         test::Replica c = test::Replica::open(dir_.path() / "c.db");
         // A second device with an empty replica, so a single tag in it could have come only from
         // the recording.
         DeviceListener second(c.pool);
         auto s = hostile_socket(io, second.port);
         asio::write(s, asio::buffer(captured));
         (void)drain(s);
         EXPECT_EQ(tags(c), 0);
       }},
      {"eight trickling sync connections while a real change set applies",
       [&] {
         // The 2 s handshake limit is what gives the 1500 ms bound below its meaning: the push has
         // to finish while the trickling connections are still within their limit, so it cannot
         // have waited for them to be dropped.
         DeviceListener device(b_.pool, {.handshake_limit = 2s});
         asio::io_context io;
         std::vector<tcp::socket> trickling;
         for (int i = 0; i < 8; ++i) trickling.push_back(hostile_socket(io, device.port));
         std::atomic<bool> stop{false};
         std::thread trickle([&] {
           while (!stop) {
             for (auto& s : trickling) {
               asio::error_code ec;
               // One byte every 200 ms keeps these connections active without completing even the
               // five-byte header of a TLS record. 0x16 is the record type of a handshake, so the
               // start looks plausible.
               const char byte = 0x16;
               asio::write(s, asio::buffer(&byte, 1), ec);
             }
             std::this_thread::sleep_for(200ms);
           }
         });
         const auto start = std::chrono::steady_clock::now();
         auto pushed = test::run_task(tcp_sync::push_changes(a_.pool, kDevice, device.port, kHostOrg, "node-a", 0));
         const auto took = std::chrono::steady_clock::now() - start;
         // The thread is stopped and joined before the result is checked, as a failing ASSERT
         // would otherwise leave the row with it still running. The time was taken before, so the
         // join does not count.
         stop = true;
         trickle.join();
         ASSERT_TRUE(pushed) << pushed.error().message;
         EXPECT_LT(took, 1500ms);
         // Two tags, red and blue: this is the first row in which b_ accepts anything, and a_
         // gains further tags only in later rows.
         EXPECT_EQ(tags(b_), 2);
       }},
      {"a 64 MiB frame of [{},{},...] from a peer with the key: refused within a bounded peak",
       [&] {
         log::Capture cap;
         test::Replica d = test::Replica::open(dir_.path() / "d.db");
         DeviceListener device(d.pool);
         std::string body = R"({"org_id":")" + kHostOrg + R"(","node_id":"x","changes":[)";
         // Keeps the body just below the frame limit, so that it is its content and not its length
         // that gets it refused. The loop stops with the size between target - 4 and target - 2;
         // the four closing bytes bring it to between target and target + 2, at least 14 under the
         // limit.
         const std::size_t target = tcp_sync::kMaxFrameBytes - 16;
         body.reserve(target + 16);
         while (body.size() + 4 < target) body += "{},";
         body += "{}]}";
         auto c = test::ChannelConn::connect(device.port, kHostOrg, kDevice);
         ASSERT_TRUE(c);
         // Reset after the body is built, so its 64 MiB are part of the starting figure. The
         // framed copy made below and the channel's own buffers on both ends do count as growth.
         reset_peak_resident();
         const std::size_t before = peak_resident_kib();
         c->write(test::frame(body));
         c->finish_writing();
         EXPECT_EQ(c->read_all(), "");
         // KiB to MiB. At this point the connection has been closed without a reply, so the frame
         // has been received and turned away.
         const std::size_t grown_mib = (peak_resident_kib() - before) / 1024;
         EXPECT_LT(grown_mib, 400u + allocator_slack_mib(400)) << "the frame's tree would take gigabytes";
         // The refusal is logged by the listener's task, which may come after the connection is closed:
         // on a busy machine its measure of the 64 MiB frame takes seconds. What is checked is the memory.
         EXPECT_TRUE(test::eventually([&] { return cap.contains("frame too complex"); },
                                      std::chrono::seconds(120) * test::kSanitizerSlowdown, 20ms))
             << grown_mib;
         EXPECT_EQ(tags(d), 0);
       }},
      // ---- the channel states who is at each end; listeners keep room for the organisation
      {"thirty-two silent connections from sixteen addresses: a known peer's changes still arrive within 10 s",
       [&] {
         test::Replica e = test::Replica::open(dir_.path() / "e.db");
         e.must(kSyncPeers);
         e.must("INSERT INTO sync_peers (node_id, org_id, host_addr, port, is_self) VALUES ('node-a', 'o', "
                "'127.0.0.1', 47321, FALSE)");
         DeviceListener device(e.pool);
         SilentFlood flood(kDevice, device.port);
         ASSERT_TRUE(test::eventually([&] { return flood.opened >= 32; }, 5s, 10ms));
         // Two rounds, with a new tag in each: the first meets the flood as it begins, the second
         // meets it after it has had time to reopen connections the device dropped.
         for (int round = 0; round < 2; ++round) {
           a_.must(fmt::format("INSERT INTO tags (name, color) VALUES ('flood-{}', '00ff00')", round));
           const auto start = std::chrono::steady_clock::now();
           auto pushed = test::run_task(tcp_sync::push_changes(
               a_.pool, kDevice, device.port, kHostOrg, "node-a", 0,
               {.connect_limit = 10s, .local = asio::ip::make_address("127.0.0.1")}));
           const auto took = std::chrono::steady_clock::now() - start;
           ASSERT_TRUE(pushed) << pushed.error().message;
           EXPECT_LT(took, 10s);
         }
         flood.end();
         // Compared with a_ instead of a fixed number, as a_ keeps growing from row to row.
         EXPECT_EQ(tags(e), tags(a_));
       }},
      {"a relay of fake node ids and of a known node's id: nobody admitted, nothing moved, nothing pushed",
       [&] {
         test::Replica r = test::Replica::open(dir_.path() / "r.db");
         auto exchange = tcp_sync::make_exchange(kHostOrg, r.pool);
         // The device behind the relays answers as node-b. The relay rows below need that, because
         // they name both this real id and one that belongs to nobody.
         exchange->self.node_id = "node-b";
         DeviceListener device(r.pool, {.exchange = exchange});
         Relay relay(device.port), relay2(device.port);
         // A push through the relay, even naming the node behind it, never leaves: the relayed connection is
         // refused before anything is said.
         for (const char* named : {"node-b", "fake-0"}) {
           auto p = test::run_task(tcp_sync::push_changes(a_.pool, kHostile, relay.port(), kHostOrg, "node-a", 0,
                                                          {.peer_node_id = std::string(named)}));
           ASSERT_FALSE(p) << named;
           EXPECT_TRUE(network::channel::is_identity_failure(p.error())) << p.error().message;
         }
         EXPECT_EQ(tags(r), 0);
         // The sync service of another device of the organisation meets B's record at B's address, then B's
         // id and 70 fake ids announced at the relays.
         log::Capture cap("peer_sync=info");
         auto pool = open();
         auto state = std::make_shared<peer_sync::PeerSyncState>();
         auto events = std::make_shared<network::mdns::BrowseChannel>();
         // Guards pushes, which the sync service fills through start_push while this thread polls
         // its size.
         std::mutex mu;
         std::vector<peer_sync::PushTarget> pushes;
         std::atomic<bool> stopping{false};
         peer_sync::SyncServiceOptions o;
         // Replaces mDNS with a channel owned by the test: registering does nothing, and browsing
         // returns events. What the service discovers is then exactly what announce sends, in that
         // order.
         o.start_daemon = [&]() -> Result<peer_sync::SyncMdns> {
           peer_sync::SyncMdns m;
           m.register_service = [](const network::mdns::ServiceInfo&) -> Result<void> { return {}; };
           m.browse = [&](std::string_view, network::mdns::BrowseOptions) -> Result<std::shared_ptr<network::mdns::BrowseChannel>> {
             return events;
           };
           m.shutdown = [] {};
           return m;
         };
         o.host_name = [] { return std::optional<std::string>("desk-a"); };
         // Records the target and sends nothing, so the row can check whom the service would have
         // pushed to.
         o.start_push = [&](peer_sync::PushTarget t) {
           std::lock_guard lock(mu);
           pushes.push_back(t);
         };
         o.own_address = "127.0.0.1";
         o.stopping = [&] { return stopping.load(); };
         // Ignores the requested length and sleeps 20 ms, so the service's pauses do not stretch
         // the row.
         o.pause = [](std::chrono::nanoseconds) { std::this_thread::sleep_for(20ms); };
         o.wait = 50ms;
         std::thread service([&] { peer_sync::run_sync_service(kHostOrg, "node-a", state, pool, o); });
         // Ends the service when an ASSERT leaves the row early. It is declared after everything
         // the service thread refers to, so it is destroyed first and joins the thread while those
         // objects still exist. On the normal path the thread has been joined already, hence the
         // joinable check.
         struct Ends {
           std::atomic<bool>& stopping;
           network::mdns::BrowseChannel& events;
           std::thread& service;
           ~Ends() {
             stopping = true;
             events.close();
             if (service.joinable()) service.join();
           }
         } ends{stopping, *events, service};
         const std::string tag = util::org_key::discovery_tag(kHostOrg);
         // Announces with the real tag, which a host on the LAN can read off the air and copy. An
         // ASSERT in here returns from the lambda only, not from the row.
         auto announce = [&](const std::string& node, const char* host, std::uint16_t port) {
           auto r = network::mdns::make_service(std::string(peer_sync::kSyncServiceType), node, "h.local.", {host}, port,
                                                {{"tag", tag}, {"node_id", node}});
           ASSERT_TRUE(r);
           events->send(network::mdns::ServiceResolved{*r});
         };
         // Gives an empty string both for an unknown node and for one without an address, so
         // callers need not tell the two apart.
         auto host_of = [&](const std::string& node) -> std::string {
           auto map = state->peers->get();
           auto it = map.find(node);
           return it == map.end() || !it->second.host_addr ? "" : *it->second.host_addr;
         };
         announce("node-b", kDevice, device.port);
         ASSERT_TRUE(test::eventually([&] { return host_of("node-b") == kDevice; }, 10s, 20ms));
         announce("node-b", kHostile, relay.port());
         // Either outcome ends the wait, whether the record was taken or was refused in the log.
         // The wait is there to let the service deal with the event; the checks after the join
         // decide whether the outcome was right.
         EXPECT_TRUE(test::eventually([&] { return host_of("node-b") == kHostile || cap.contains("The record of node-b at"); }, 10s, 20ms));
         for (int i = 0; i < 70; ++i) announce(fmt::format("fake-{}", i), kHostile, relay2.port());
         EXPECT_TRUE(test::eventually([&] { return !host_of("fake-0").empty() || cap.contains("The record of fake-0 at"); }, 10s, 20ms));
         announce("node-b", kDevice, device.port);  // the last event: everything before it was handled
         const auto pushes_of = [&] { std::lock_guard lock(mu); return pushes.size(); };
         // B's first announcement and its last one account for the two pushes. Waiting for the
         // second shows that the service got through the relay's record and the 70 fake ones in
         // between.
         ASSERT_TRUE(test::eventually([&] { return pushes_of() >= 2; }, 10s, 20ms));
         stopping = true;
         events->close();
         service.join();
         EXPECT_EQ(host_of("node-b"), kDevice) << "B stays at its own address";
         // One entry: B. A single admitted fake would make it more, even if nothing had been
         // pushed to it.
         EXPECT_EQ(state->peers->get().size(), 1u);
         for (const auto& t : pushes) {
           EXPECT_EQ(t.peer_node_id, "node-b");
           EXPECT_EQ(t.host, kDevice);
         }
         // The table is checked as well as the map in memory, because a fake written there would
         // outlive the service.
         auto rows = pool.query("SELECT node_id, host_addr FROM sync_peers WHERE is_self = FALSE");  // B only
         ASSERT_TRUE(rows);
         ASSERT_EQ(rows->size(), 1u);
         EXPECT_EQ((*rows)[0][1].as_text(), kDevice);
       }},
      {"recorded QUIC ClientHellos replayed from sixteen addresses: the awaited file still arrives",
       [&] {
         const auto key = p2p::transfer_key(kHostOrg);
         auto tokens = std::make_shared<p2p::FileTokens>();
         const auto recv = home_.path() / "recv";
         std::filesystem::create_directories(recv);
         auto started = p2p::start_server(recv.string(), {.key = key, .tokens = tokens,
                                                          .bind_address = asio::ip::make_address_v4(kDevice)});
         ASSERT_TRUE(started) << started.error().message;
         // The server reports where it listens as a string that ends in a port, so the number is
         // what follows the last colon.
         const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(started->substr(started->rfind(':') + 1)));
         const asio::ip::udp::endpoint server(asio::ip::make_address(kDevice), port);
         // Thirty-two handshakes from sixteen addresses that the server answers and that never complete: a
         // ClientHello recorded from a device of the organisation, played again (here: a client of the key
         // whose relay keeps the server's answer from it).
         std::vector<std::unique_ptr<test::StallingRelay>> relays;
         std::vector<std::future<Result<std::shared_ptr<quic::Connection>>>> held;
         std::vector<asio::ip::udp::endpoint> to(32);  // (connect keeps a reference to its endpoint)
         // The connects hold references into `to`, so the row may not end before they do. Being
         // declared last of the three, this is destroyed first and waits for each future; the 3 s
         // handshake timeout below bounds that wait.
         struct Ends {
           std::vector<std::future<Result<std::shared_ptr<quic::Connection>>>>& held;
           ~Ends() {
             for (auto& f : held)
               if (f.valid()) f.wait();
           }
         } ends{held};
         for (int i = 0; i < 32; ++i) {
           relays.push_back(std::make_unique<test::StallingRelay>(fmt::format("127.0.2.{}", i / 2 + 1), server));
           to[i] = relays.back()->endpoint();
           auto strand = asio::make_strand(platform::shared_runtime().executor());
           quic::ClientOptions o;
           o.server_name = "zembra-p2p";
           o.psk = key;
           // Sets the clients' own address; the server sees the relays' addresses, since it is the
           // relays that talk to it.
           o.local_address = asio::ip::make_address_v4(kHostile);
           o.handshake_timeout = 3s;
           held.push_back(asio::co_spawn(strand, quic::connect(strand, to[i], o), asio::use_future));
         }
         // Every one answered by the server or refused by it (the places it had are taken).
         ASSERT_TRUE(test::eventually(
             [&] { return std::count_if(relays.begin(), relays.end(), [](const auto& r) { return r->stalled(); }) == 32; },
             5s, 10ms));
         // The file this device asked a peer for, sent from that peer's address.
         const std::string token = tokens->issue("report.bin", asio::ip::make_address("127.0.0.1"));
         // Held through a shared_ptr because copying a std::function copies its captures: with a
         // plain int, each copy of the source would start again at four chunks. Four chunks of 256
         // KiB make the 1,048,576 bytes checked below, and the fifth call returns an empty chunk,
         // which marks the end.
         auto left = std::make_shared<int>(4);
         p2p::ChunkSource source = [left]() -> Result<std::vector<std::uint8_t>> {
           if ((*left)-- <= 0) return std::vector<std::uint8_t>{};
           return std::vector<std::uint8_t>(256 * 1024, 0x5a);
         };
         const auto start = std::chrono::steady_clock::now();
         auto sent = test::run_task(p2p::send_stream({.key = key, .token = token,
                                                      .local_address = asio::ip::make_address_v4("127.0.0.1")},
                                                     fmt::format("{}:{}", kDevice, port), "report.bin", source));
         ASSERT_TRUE(sent) << sent.error().message;
         EXPECT_EQ(*sent, 1024u * 1024u);
         // The sender's result says that the bytes went out; the token's outcome is the receiver's
         // side of it. Both are awaited before the time is compared.
         ASSERT_TRUE(test::eventually([&] { return tokens->outcome(token).has_value(); }, 10s, 20ms));
         EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
       }},
      {"an unterminated 64 MiB frame of [{},{},... from a peer with the key: refused before any tree",
       [&] {
         log::Capture cap;
         test::Replica d = test::Replica::open(dir_.path() / "d2.db");
         DeviceListener device(d.pool);
         std::string body = R"({"org_id":")" + kHostOrg + R"(","node_id":"x","changes":[)";
         const std::size_t target = tcp_sync::kMaxFrameBytes - 16;
         body.reserve(target + 16);
         while (body.size() + 4 < target) body += "{},";
         // After the loop the size is between target - 4 and target - 2, so with these two bytes
         // the body stays at or below target. The frame is complete by its length, and it is the
         // JSON inside that breaks off.
         body += "{}";  // no "]}"
         auto c = test::ChannelConn::connect(device.port, kHostOrg, kDevice, "x");
         ASSERT_TRUE(c);
         reset_peak_resident();
         const std::size_t before = peak_resident_kib();
         c->write(test::frame(body));
         c->finish_writing();
         EXPECT_EQ(c->read_all(), "");
         // (Reading 64 MiB through the channel takes seconds on a busy machine: what is checked is the memory.)
         EXPECT_TRUE(test::eventually([&] { return cap.contains("frame refused: not JSON"); },
                                      std::chrono::seconds(120) * test::kSanitizerSlowdown, 20ms));
         // Measured after the log line has appeared, so the peak includes the device's whole
         // handling of the frame, up to the refusal.
         const std::size_t grown_mib = (peak_resident_kib() - before) / 1024;
         EXPECT_LT(grown_mib, 400u + allocator_slack_mib(400)) << "the frame's tree would take gigabytes";
         EXPECT_EQ(tags(d), 0);
       }},
      {"a vault folder swapped for a link to another folder: its files are not served",
       [&] {
         auto pool = open();
         const auto vault = home_.path() / "vault", elsewhere = home_.path() / "elsewhere";
         std::filesystem::create_directories(vault);
         std::filesystem::create_directories(elsewhere);
         // Two files of the same name with different contents, so the bytes that get sent tell
         // which folder they were read from.
         std::ofstream(vault / "minutes.txt") << "ours";
         std::ofstream(elsewhere / "minutes.txt") << "board minutes: not for peers";
         ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {vault.string()}));
         // The node id matches indexed_by_node_id in the document row below, which makes this
         // device the one that holds the file.
         ASSERT_TRUE(pool.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-b')"));
         ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, indexed_by_node_id, is_deleted) "
                                  "VALUES (?1, 'minutes.txt', 'node-b', 0)",
                                  {(vault / "minutes.txt").string()}));
         auto exchange = tcp_sync::make_exchange(kHostOrg, pool);
         std::mutex mu;
         std::vector<std::string> sent;
         // Takes the place of the real transfer: it reads the source to its end and keeps the
         // bytes. An empty chunk or an error ends the loop.
         exchange->send_file = [&](std::string, std::string, std::string,
                                   p2p::ChunkSource source) -> asio::awaitable<Result<std::uint64_t>> {
           std::string bytes;
           for (auto chunk = source(); chunk && !chunk->empty(); chunk = source()) bytes.append(chunk->begin(), chunk->end());
           std::lock_guard lock(mu);
           sent.push_back(bytes);
           co_return bytes.size();
         };
         DeviceListener device(pool, {.exchange = exchange});
         // Sends one file_request over a channel with the organisation's key and returns the reply
         // without its four-byte length prefix. A reply too short to hold more is returned as it
         // is, so a mismatch shows up in the comparison.
         auto ask = [&] {
           nlohmann::json req = {{"msg_type", "file_request"}, {"org_id", kHostOrg}, {"receiver_addr", "0.0.0.0:5555"},
                                 {"source_path", (vault / "minutes.txt").string()}, {"token", std::string(32, 'c')}};
           auto c = test::ChannelConn::connect(device.port, kHostOrg, kDevice, "node-a");
           EXPECT_TRUE(c);
           if (!c) return std::string();
           c->write(test::frame(req.dump()));
           c->finish_writing();
           const std::string reply = c->read_all();
           return reply.size() > 4 ? reply.substr(4) : reply;
         };
         // The request is granted first, with the real folder in place. Without this, the refusal
         // after the swap might come from a mistake in the request or in the rows above.
         EXPECT_EQ(nlohmann::json::parse(ask(), nullptr, false).value("ok", false), true);
         ASSERT_TRUE(test::eventually([&] { std::lock_guard lock(mu); return sent.size() == 1; }, 5s, 20ms));
         // The folder is swapped for a link to another folder holding a file of the same name.
         std::filesystem::rename(vault, home_.path() / "vault.moved");
         // The link takes the vault's old path. The request and the database rows stay as they
         // were, so what is on disk is the one thing that differs between the two requests.
         std::filesystem::create_directory_symlink(elsewhere, vault);
         EXPECT_EQ(ask(), R"({"ok":false,"reason":"not shared"})");
         std::this_thread::sleep_for(100ms);  // (a send would have begun by now)
         std::lock_guard lock(mu);
         // Still one transfer, the one from before the swap, and its content is that of the real
         // vault.
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0], "ours");
       }},
      {"a recorded ClientHello replayed 2,000 times: a few handshakes a second, and a known peer still syncs",
       [&] {
         test::Replica e = test::Replica::open(dir_.path() / "e2.db");
         DeviceListener device(e.pool);
         // The first flight of a real client, recorded on its way to the device.
         asio::io_context io;
         // Takes the device's place for one connection and keeps the client's first bytes. It
         // answers nothing, so the client's connect fails, and its result is ignored.
         tcp::acceptor recorder(io, {asio::ip::make_address(kHostile), 0});
         std::string hello;
         std::thread record([&] {
           tcp::socket in(io);
           recorder.accept(in);
           timeval tv{2, 0};
           ::setsockopt(in.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
           char buf[4096];
           asio::error_code ec;
           const std::size_t n = in.read_some(asio::buffer(buf), ec);
           hello.assign(buf, n);
         });
         (void)test::run_task(network::channel::connect(kHostile, recorder.local_endpoint().port(),
                                                         network::channel::credentials_for(kHostOrg),
                                                         {.connect_limit = 2s, .handshake_limit = 2s}));
         record.join();
         // Makes sure that a real first flight was recorded. With an empty one the loop below
         // would count no answers and pass for the wrong reason.
         ASSERT_GT(hello.size(), 100u);
         // Replayed from the hostile host as fast as it can: count the replays the device answered.
         int answered = 0;
         const auto start = std::chrono::steady_clock::now();
         for (int i = 0; i < 2000; ++i) {
           tcp::socket s(io, tcp::v4());
           asio::error_code ec;
           s.bind({asio::ip::make_address(kHostile), 0}, ec);
           s.connect({asio::ip::make_address(kDevice), device.port}, ec);
           // A connection that could not be opened is not an answered one, so it is left out of
           // the count.
           if (ec) continue;
           asio::write(s, asio::buffer(hello), ec);
           timeval tv{1, 0};
           ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
           char b;
           // A single byte back means that the device began to answer the handshake. A close, an
           // error or a second of silence does not count.
           if (::recv(s.native_handle(), &b, 1, 0) == 1) ++answered;
         }
         const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
         // The bound follows the time the loop really took, so a slow machine does not fail it: a
         // run of 3 s allows five times the rate per address. The two extra seconds leave room for
         // the edges of the measurement.
         EXPECT_LE(answered, static_cast<int>((seconds + 2) * tcp_sync::kAttemptsPerAddressPerSecond))
             << answered << " handshakes in " << seconds << " s";
         // After 2,000 replays a real push must still get through, so turning the replays away may
         // not close the device to others.
         auto pushed = test::run_task(tcp_sync::push_changes(a_.pool, kDevice, device.port, kHostOrg, "node-a", 0));
         ASSERT_TRUE(pushed) << pushed.error().message;
         EXPECT_EQ(tags(e), tags(a_));
       }},
      {"a fake master over heartbeat and discovery: no row leaves, the queue stays",
       [&] {
         auto& pool = b_.pool;
         // Creates the queue table if the replica lacks it, as enqueue needs it there.
         ASSERT_TRUE(pool.execute("CREATE TABLE IF NOT EXISTS offline_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                  "operation TEXT NOT NULL, op_type TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
                                  "(datetime('now')), retry_count INTEGER NOT NULL DEFAULT 0)"));
         ASSERT_TRUE(offline_queue::enqueue(pool, "chat_write", "secret"));
         // It answers 503 three times, then 204, as plain HTTP and behind a channel of its own key.
         test::StubServer fake(kHostile);
         fake.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 204}});
         fake.on("POST", "/api/v1/sync/replay", {.status = 204});
         // Puts the same fake behind a channel with a key that is not the organisation's. The two
         // URLs thus cover a host without any channel and one with the wrong key.
         test::ChannelFront fake_channel(fake.port(), "another-key", kHostile);
         // Even as a known peer's address.
         const offline_queue::MasterAccess access{
             .credentials = [] { return network::channel::credentials_for(kHostOrg); },
             .is_peer = [](const std::string& a) { return a == kHostile; }};
         for (const std::string url : {fake.url(), fake_channel.url()}) {
           // A new map and a new heartbeat for each URL, so nothing learned from the first carries
           // over to the second.
           auto services = std::make_shared<network::SharedServiceMap>();
           network::DiscoveredService m;
           m.fullname = "fake._zembra._tcp.local.";
           m.txt = {{"type", "master"}};
           m.addresses = {kHostile};
           m.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
           services->map[m.fullname] = m;
           network::Heartbeat hb({.services = services, .flush = offline_queue::heartbeat_flush(pool, access),
                                  .credentials = access.credentials, .request_timeout = 500ms});
           // Five checks go past the three 503 answers, so a heartbeat that believed the fake
           // would have met the 204 that looks like a master coming back.
           for (int i = 0; i < 5; ++i) test::run_task(hb.check());
           EXPECT_FALSE(hb.last_seen().has_value()) << url;
           // The same queue by the direct way, with the URL given, so a refusal in the heartbeat
           // alone would not be enough to pass.
           auto direct = offline_queue::flush_queue(pool, url, access);  // the command with a URL, discovery
           EXPECT_FALSE(direct) << url;
         }
         EXPECT_EQ(fake.count("/api/v1/sync/replay"), 0u);
         // The row must still be there, and with retry_count 0: a flush that did not reach the
         // real master may not use up one of its tries.
         EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM offline_queue WHERE retry_count = 0"))->as_int(), 1);
       }},
  };
  for (const auto& attack : attacks) {
    // Adds the row's description to the failures reported inside it, since the line numbers alone
    // do not say which attack was running.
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
// For steps whose speed is not under test, such as joining or indexing. The 10 s limits further
// down are the ones that state a promise.
const auto kWait = 60s * test::kSanitizerSlowdown;

// Both programs run on one machine, so each gets a loopback address of its own for sync.
test::ProgramOptions device(const std::string& address) {
  return {.env = {{"ZEMBRA_SYNC_ADDR", address}, {"ZEMBRA_SYNC_REQUERY_SECS", "2"}}};
}

std::int64_t documents(BridgeClient& b) { return test::vault_documents(b); }

// The defaults make a missing field read as not synced. Exactly one peer is required, so a fake
// that got in fails this just as a lost B does.
bool synced_with_one_peer(BridgeClient& b) {
  const json s = b.ok("get_sync_status");
  return s.value("status", "") == "synced" && s.value("peer_count", 0) == 1;
}

}  // namespace programs

TEST(HostileHostOnPrograms, AttacksWhileTwoProgramsSync) {
  using namespace programs;
  if (!test::in_private_netns())
    return test::rerun_in_private_netns({kA, kB, kHostile});
  Program a(device(kA)), b(device(kB));
  BridgeClient ca(a, 20s), cb(b, 20s);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";
  // Opened and connected before the first attack, so that the events the rows count later on are
  // not missed.
  test::EventStream events(ca.base, ca.token);
  ASSERT_TRUE(events.wait_connected(10s));
  test::join_organisation(ca, kHostOrg);
  test::join_organisation(cb, kHostOrg);
  // B's id is needed below to forge a goodbye in its name.
  const std::string node_b = cb.ok("get_node_id").get<std::string>();
  for (BridgeClient* c : {&ca, &cb})
    ASSERT_TRUE(test::eventually([&] { return synced_with_one_peer(*c); }, kWait, 200ms)) << c->ok("get_sync_status").dump();
  // The first PIN and the unlock both turned sync on, and the log says nothing of a port it could not bind.
  for (Program* p : {&a, &b}) EXPECT_EQ(test::program_log(p->home).find("Failed to bind port"), std::string::npos);

  // A change on A (a folder of one file indexed there), seen on B within 10 s of A holding it.
  test::TempDir folders;
  // The number of folders indexed so far. Each folder holds one file, so it is also the number of
  // documents both programs should have.
  std::int64_t changes = 0;
  // Two waits with different meanings: A gets kWait to index the file, and B's 10 s start once A
  // holds it, so slow indexing is not blamed on sync. On the third call, for example, changes is 3
  // and first A and then B must reach exactly 3 documents.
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
  // Shows that sync works before any attack, so a later failure can be put down to the row it
  // follows.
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
         // Counts how often A has reported the fake master as discovered. Comparing with the count
         // taken beforehand lets the loop wait for its own announcements.
         auto resolutions = [&] {
           std::size_t n = 0;
           for (const auto& e : events.events())
             if (e.name == "node-discovered" && e.data.value("name", "") == master) ++n;
           return n;
         };
         const std::size_t before = resolutions();
         // seq changes the TXT data each time, so every announcement is a changed record. Waiting
         // for A to resolve one before the next is sent keeps the five from being merged into
         // fewer.
         for (int i = 0; i < 5; ++i) {
           auto record = network::mdns::make_service(
               std::string(network::kServiceType), "zembra-master", "zembra-master.local.", {kB}, 1,
               {{"version", "2.0.0"}, {"type", "master"}, {"tag", util::org_key::discovery_tag(kHostOrg)},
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
         // All three rows are still queued. The default of -1 makes a reply without a depth fail
         // the check.
         EXPECT_EQ(ca.ok("offline_queue_status").value("depth", -1), 3);
         // No replay may be reported either, since a report of success would be wrong even with
         // the queue intact.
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
         // A refused value must leave the stored one alone, and it must not show up as a problem
         // in the sync status.
         EXPECT_EQ(ca.ok("config_get", {{"key", "org_id"}}), kHostOrg);
         EXPECT_FALSE(ca.ok("get_sync_status").contains("org_id_problem"));
       }},
      {"one packet: a goodbye for B from the hostile host, then 300 names that never resolve: A keeps B",
       [&] {
         test::MdnsResponder hostile(kHostile);
         const std::string type(network::kServiceType);
         std::vector<network::mdns::ResourceRecord> records;
         // In mDNS a record with a TTL of 0 is a goodbye: the name is going away. This one names
         // B's service but is sent from the hostile host's address.
         auto goodbye = test::rr(type, network::mdns::kPtr, 0);
         goodbye.target = node_b + "." + type;
         records.push_back(goodbye);
         for (int i = 0; i < 300; ++i) {
           // Pointers with an ordinary TTL and nothing behind them: the packet carries no address
           // or port for these names, so they stay unresolved.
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
      // ---- the sync port keeps room for the organisation
      {"thirty-two silent connections from sixteen addresses at B's sync port: A's change still arrives within 10 s",
       [&] {
         SilentFlood flood(kB, tcp_sync::kSyncPort);
         ASSERT_TRUE(test::eventually([&] { return flood.opened >= 32; }, 5s, 10ms));
         // Called here while the flood is alive, as it ends with this row's scope. The call in the
         // loop below then checks the state after it.
         change_arrives();  // during the flood
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.run();
    // Repeated after each row, so damage that shows only at the next sync is reported under the
    // attack that caused it.
    change_arrives();
    EXPECT_TRUE(synced_with_one_peer(ca)) << ca.ok("get_sync_status").dump();
  }
}

}  // namespace
}  // namespace zembra
