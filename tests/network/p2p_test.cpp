// Files between devices over our QUIC transport: the key both ends prove, the sender, the file server and
// the receiver's rules (the user's server and the token-only receive folder), with malformed streams
// written by a raw client on the same transport.
#include "network/p2p.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/runtime.h"
#include "support/run_task.h"
#include "support/stalling_relay.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace p2p = zembra::p2p;
namespace quic = zembra::quic;
using zembra::test::read_file;
using zembra::test::run_task;
using zembra::test::TempDir;
using zembra::test::write_file;

const quic::Psk kKey = p2p::transfer_key("org-test");

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
std::uint16_t port_number(const std::string& addr) { return static_cast<std::uint16_t>(std::stoi(port_of(addr))); }

p2p::SendOptions with_key(std::string token = "", quic::Psk key = kKey) {
  p2p::SendOptions o;
  o.key = std::move(key);
  o.token = std::move(token);
  return o;
}

// A user's server on `dir` (any device of the organisation may send), on 127.0.0.1.
zembra::Result<std::string> user_server(const fs::path& dir, p2p::ServerLimits limits = {}) {
  p2p::ServerOptions o;
  o.key = kKey;
  o.limits = limits;
  return p2p::start_server(dir.string(), std::move(o));
}
std::string loopback(const std::string& addr) { return "127.0.0.1:" + port_of(addr); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Waits (a few seconds at most) until `p` exists.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(p);
}

// Everything in `dir` (names only).
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The head of a stream without a token: 16 zero bytes, then the name length.
std::string header(std::uint64_t len) {
  std::string h(16 + 8, '\0');
  for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(16 + i)] = static_cast<char>(len >> (8 * i));
  return h;
}
[[maybe_unused]] std::string length_only(std::uint64_t len) {
  std::string h(8, '\0');
  for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>(len >> (8 * i));
  return h;
}

// One raw stream as a test client writes it: the bytes, then a clean end (fin) or a reset.
struct RawStream {
  std::string bytes;
  bool reset = false;
};

// Opens one connection to `addr` and sends the streams one after another; each is acknowledged (or
// stopped) before the next. Answers each stream's outcome ("" = acknowledged).
std::vector<std::string> send_raw(const std::string& addr, std::vector<RawStream> streams) {
  auto& rt = zembra::platform::shared_runtime();
  auto strand = asio::make_strand(rt.executor());
  auto task = [](quic::Strand strand, std::string addr,
                 std::vector<RawStream> streams) -> asio::awaitable<std::vector<std::string>> {
    quic::ClientOptions o;
    o.server_name = "zembra-p2p";
    o.psk = kKey;
    asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    auto connect_op = quic::connect(strand, ep, o);
    auto conn = co_await std::move(connect_op);
    std::vector<std::string> out;
    if (!conn) {
      out.push_back("connect: " + conn.error().message);
      co_return out;
    }
    for (auto& s : streams) {
      auto sid = (*conn)->open_uni_stream();
      auto write_op = (*conn)->write(*sid, std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()));
      co_await std::move(write_op);
      if (s.reset) {
        // Give the bytes a moment to arrive, then abandon the stream.
        asio::steady_timer t(strand, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (*conn)->reset(*sid, 7);
        out.push_back("reset");
        continue;
      }
      (void)(*conn)->finish(*sid);
      auto r = co_await (*conn)->wait_acknowledged(*sid);
      out.push_back(r ? "" : r.error().message);
    }
    co_await (*conn)->close(0, "done");
    co_return out;
  };
  return asio::co_spawn(strand, task(strand, addr, std::move(streams)), asio::use_future).get();
}

TEST(P2pTransfer, SendsFileIntoServerFolder) {
  TempDir dir;
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_TRUE(addr->starts_with("0.0.0.0:")) << *addr;
  std::string content(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  auto r = run_task(p2p::send_file(with_key(), loopback(*addr), "big.bin", bytes_of(content)));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(wait_for_file(dir / "big.bin"));
  EXPECT_EQ(read_file(dir / "big.bin"), content);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"big.bin"});
}

// The server answers from the address its peer wrote to (not the one routing would pick for the reply),
// so a client on a connected socket hears it on any of the host's addresses.
TEST(P2pTransfer, ServerAnswersFromTheAddressWrittenTo) {
  TempDir dir;
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr);
  auto r = run_task(p2p::send_file(with_key(), "127.0.0.3:" + port_of(*addr), "via3.txt", bytes_of("three")));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(wait_for_file(dir / "via3.txt"));
  EXPECT_EQ(read_file(dir / "via3.txt"), "three");
}

// Malformed and edge-case streams from a raw client, one connection per row; each row names what must be
// in the folder afterwards and what the client saw per stream ("" = acknowledged; "stopped" = STOP_SENDING).
TEST(P2pReceiver, StreamLayoutEdgeCases) {
  const std::string deep = [] {
    std::string n;
    while (n.size() + 7 < 4096) n += "d/";
    n.resize(4096 - 7, 'd');
    return n + "/ok.bin";  // 4096 bytes in all; the final component is short
  }();
  ASSERT_EQ(deep.size(), 4096u);
  struct Case {
    const char* what;
    std::vector<RawStream> streams;
    std::vector<std::string> files;      // name=content
    std::vector<std::string> outcomes;   // per stream
  };
  const std::string stopped = "sending stopped by peer: error 0";
  const std::string body(20000, 'b');
  const std::string longest(255, 'L'), too_long(256, 'L');
  const Case cases[] = {
      {"empty file", {{header(5) + "e.txt"}}, {"e.txt="}, {""}},
      {"name of 4096 bytes", {{header(4096) + deep + "body"}}, {"ok.bin=body"}, {""}},
      {"name length 4097", {{header(4097) + std::string(4097, 'n') + "body"}}, {}, {stopped}},
      {"directory parts", {{header(22) + "reports/q1/summary.pdf" + "pdf"}}, {"summary.pdf=pdf"}, {""}},
      {"backslash parts", {{header(11) + "a\\b\\win.txt" + "w"}}, {"win.txt=w"}, {""}},
      {"invalid UTF-8", {{header(5) + "a\xff.bn" + "x"}}, {"a\xEF\xBF\xBD.bn=x"}, {""}},
      {"name of 255 bytes", {{header(255) + longest + "x"}}, {longest + "=x"}, {""}},
      // Refused at the head (code 2), before the body may flow.
      {"name of 256 bytes", {{header(256) + too_long + body}}, {}, {"sending stopped by peer: error 2"}},
      {"3 bytes of the head, then the next stream",
       {{std::string("\x05\x00\x00", 3)}, {header(5) + "n.txt" + "next"}},
       {"n.txt=next"},
       {"", ""}},
      // (A refused stream is stopped; its sender hears of it while the body still waits for credit.)
      {"empty name", {{header(0) + body}}, {}, {stopped}},
      {"name ..", {{header(2) + ".." + body}}, {}, {stopped}},
      {"name .", {{header(1) + "." + body}}, {}, {stopped}},
      {"name a/..", {{header(4) + "a/.." + body}}, {}, {stopped}},
      {"reset after part of the body", {{header(5) + "r.txt" + std::string(20000, 'r'), true}}, {}, {"reset"}},
      {"two files on one connection",
       {{header(5) + "1.txt" + "one"}, {header(5) + "2.txt" + "two"}},
       {"1.txt=one", "2.txt=two"},
       {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto addr = user_server(dir.path());
    ASSERT_TRUE(addr);
    EXPECT_EQ(send_raw(*addr, c.streams), c.outcomes);
    for (const auto& f : c.files) {
      auto eq = f.find('=');
      ASSERT_TRUE(wait_for_file(dir / f.substr(0, eq)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // anything else would have landed by now
    std::vector<std::string> got;
    for (const auto& name : listing(dir.path())) got.push_back(name + "=" + read_file(dir / name));
    std::vector<std::string> want = c.files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);  // no temporary file left behind either
  }
}

// A user's server never replaces what is in its folder (a file or a link of the name): the new file takes
// the next free name.
TEST(P2pReceiver, KeepsFilesAndLinksOfTheSameName) {
  TempDir dir, elsewhere;
  write_file(dir / "same.txt", "old content");
  write_file(elsewhere / "target.txt", "must stay");
  fs::create_symlink(elsewhere / "target.txt", dir / "link.txt");
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "same.txt", bytes_of("new"))));
  ASSERT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "same.txt", bytes_of("newer"))));
  ASSERT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "link.txt", bytes_of("beside"))));
  ASSERT_TRUE(wait_for_file(dir / "link (1).txt"));
  ASSERT_TRUE(wait_for_file(dir / "same (2).txt"));
  EXPECT_EQ(read_file(dir / "same.txt"), "old content");
  EXPECT_EQ(read_file(dir / "same (1).txt"), "new");
  EXPECT_EQ(read_file(dir / "same (2).txt"), "newer");
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "link (1).txt"), "beside");
  EXPECT_EQ(read_file(elsewhere / "target.txt"), "must stay");
}

TEST(P2pReceiver, UnstorableStreamFailsTheSender) {
  TempDir dir;
  auto addr = user_server(dir / "missing");
  ASSERT_TRUE(addr);
  auto r = run_task(p2p::send_file(with_key(), loopback(*addr), "x.bin", bytes_of(std::string(100000, 'x'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "P2P: receiver refused the file: the receiver cannot store the file");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The per-file cap, lowered through the server's test seam (the program's cap stays 524,288,000 bytes): a
// file of exactly the cap lands; one byte more is dropped mid-body and nothing (not even the temporary
// file) stays in the folder. A sender still waiting for credit when the cap is crossed (its file is larger
// than the cap plus the stream window) fails; one whose whole file already fitted in the window may have
// had every byte acknowledged by then, so its outcome is not fixed.
TEST(P2pReceiver, PerFileCapDropsTheFile) {
  EXPECT_EQ(p2p::kMaxFileBytes, 524'288'000u);
  constexpr std::uint64_t cap = 700'000;
  struct Case {
    std::uint64_t size;
    bool lands;
    bool sender_fails;
  };
  for (const Case c : {Case{cap, true, false}, Case{cap + 1, false, false}, Case{cap + (3u << 20), false, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    auto addr = user_server(dir.path(), {.max_file_bytes = cap});
    ASSERT_TRUE(addr);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
    auto r = run_task(p2p::send_file(with_key(), loopback(*addr), "capped.bin", bytes_of(content)));
    if (c.lands) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(wait_for_file(dir / "capped.bin"));
      EXPECT_EQ(read_file(dir / "capped.bin"), content);
      continue;
    }
    if (c.sender_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "P2P: receiver refused the file: the file is too large");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the receiver has read past the cap
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
  }
}

TEST(P2pReceiver, PrintsCompletionLineAfterRename) {
  TempDir dir;
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr);
  testing::internal::CaptureStdout();
  auto r = run_task(p2p::send_file(with_key(), loopback(*addr), "line.txt", bytes_of("l")));
  bool landed = wait_for_file(dir / "line.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ASSERT_TRUE(landed);
  EXPECT_NE(out.find("[P2P] Received → " + (dir / "line.txt").string() + "\n"), std::string::npos) << out;
}

// Holds `count` connections from each of the given 127.0.0.N addresses open at once; answers how many
// were refused (each refusal arrives at once, before any TLS work on the server).
int refused_while_holding(std::uint16_t port, const std::vector<std::string>& from, int count) {
  auto& rt = zembra::platform::shared_runtime();
  auto strand = asio::make_strand(rt.executor());
  auto task = [](quic::Strand strand, std::uint16_t port, std::vector<std::string> from,
                 int count) -> asio::awaitable<int> {
    std::vector<std::shared_ptr<quic::Connection>> held;
    int refused = 0;
    for (const auto& a : from) {
      for (int i = 0; i < count; ++i) {
        quic::ClientOptions o;
        o.server_name = "zembra-p2p";
        o.psk = kKey;
        o.local_address = asio::ip::make_address_v4(a);
        o.handshake_timeout = std::chrono::seconds(3);
        const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);  // outlives the call
        auto op = quic::connect(strand, server, o);
        auto c = co_await std::move(op);
        if (!c) {
          ++refused;
          continue;
        }
        held.push_back(*c);
      }
    }
    for (auto& c : held) {
      auto op = c->close(0, "done");
      co_await std::move(op);
    }
    co_return refused;
  };
  return asio::co_spawn(strand, task(strand, port, from, count), asio::use_future).get();
}

// Sixteen connections in all and four from one address; a further one is refused, and a later one is
// served again once the others are gone.
TEST(P2pReceiver, ConnectionCapsInAllAndPerAddress) {
  TempDir dir;
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr);
  EXPECT_EQ(refused_while_holding(port_number(*addr), {"127.0.0.11"}, 5), 1);
  EXPECT_EQ(refused_while_holding(port_number(*addr), {"127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"}, 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "after.txt", bytes_of("a"))));
  EXPECT_TRUE(wait_for_file(dir / "after.txt"));
}

// Handshakes that stall (the client's address was validated, then it went silent) hold their places only
// until the handshake deadline; then the address may connect again. A client that sends its first Initial
// and goes away before the Retry holds none.
TEST(P2pReceiver, StalledHandshakesEndAtTheirDeadline) {
  TempDir dir;
  auto addr = user_server(dir.path(), {.handshake = std::chrono::milliseconds(500)});
  ASSERT_TRUE(addr);
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_number(*addr));
  // Four clients through relays at 127.0.0.21, all at once; each gives up after `limit`. With `forged`, not
  // even the server's Retry reaches them.
  auto stall = [&](std::chrono::milliseconds limit, bool forged) {
    std::vector<std::unique_ptr<zembra::test::StallingRelay>> relays;
    std::vector<asio::ip::udp::endpoint> to(4);
    std::vector<std::future<zembra::Result<std::shared_ptr<quic::Connection>>>> clients;
    for (int i = 0; i < 4; ++i) {
      relays.push_back(std::make_unique<zembra::test::StallingRelay>("127.0.0.21", server, !forged));
      to[i] = relays.back()->endpoint();
      quic::ClientOptions o;
      o.server_name = "zembra-p2p";
      o.psk = kKey;
      o.local_address = asio::ip::make_address_v4("127.0.0.1");
      o.handshake_timeout = limit;
      auto strand = asio::make_strand(zembra::platform::shared_runtime().executor());
      clients.push_back(asio::co_spawn(strand, quic::connect(strand, to[i], o), asio::use_future));
    }
    const bool answered = zembra::test::eventually(
        [&] {
          return std::all_of(relays.begin(), relays.end(),
                             [&](const auto& r) { return forged ? r->retries() > 0 : r->stalled(); });
        },
        std::chrono::seconds(5), std::chrono::milliseconds(2));
    for (auto& c : clients) EXPECT_FALSE(c.get());  // (no handshake completes through a relay)
    for (auto& r : relays) EXPECT_EQ(r->stalled(), !forged);
    return answered;
  };
  // Initials from an address that never sees the Retry: the server holds nothing.
  ASSERT_TRUE(stall(std::chrono::milliseconds(50), /*forged=*/true));
  EXPECT_EQ(refused_while_holding(port_number(*addr), {"127.0.0.21"}, 1), 0);
  ASSERT_TRUE(stall(std::chrono::milliseconds(50), /*forged=*/false));
  EXPECT_EQ(refused_while_holding(port_number(*addr), {"127.0.0.21"}, 1), 1);  // the address's places are taken
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(refused_while_holding(port_number(*addr), {"127.0.0.21"}, 1), 0);
}

// Both ends prove the organisation's key: a sender with another key, or a server of another
// organisation, fails the handshake and nothing is stored.
TEST(P2pKey, OnlyTheOrganisationsKeyConnects) {
  TempDir dir;
  auto addr = user_server(dir.path());
  ASSERT_TRUE(addr);
  struct Case {
    const char* what;
    quic::Psk key;
  };
  quic::Psk same_name_other_key = kKey;
  same_name_other_key.key[0] ^= 1;
  const Case cases[] = {
      {"another organisation", p2p::transfer_key("org-other")},
      {"the identity without the key", same_name_other_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_task(p2p::send_file(with_key("", c.key), loopback(*addr), "x.txt", bytes_of("x")));
    ASSERT_FALSE(r);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "ok.txt", bytes_of("ok"))));
}

// The server binds the sync address: it is reached there and not on another local address.
TEST(P2pReceiver, BindsTheGivenAddress) {
  TempDir dir;
  p2p::ServerOptions o;
  o.key = kKey;
  o.bind_address = asio::ip::make_address_v4("127.0.0.2");
  auto addr = p2p::start_server(dir.path().string(), std::move(o));
  ASSERT_TRUE(addr);
  EXPECT_FALSE(run_task(p2p::send_file(with_key(), "127.0.0.1:" + port_of(*addr), "no.txt", bytes_of("n"))));
  EXPECT_TRUE(run_task(p2p::send_file(with_key(), "127.0.0.2:" + port_of(*addr), "yes.txt", bytes_of("y"))));
  EXPECT_TRUE(wait_for_file(dir / "yes.txt"));
  EXPECT_FALSE(fs::exists(dir / "no.txt"));
}

// The receive folder of file requests: only a stream with a pending token, used once, stored under the
// token's name; the folder's total capped; leftovers of an earlier run removed when its server starts.
TEST(P2pReceiveFolder, TakesOnlyRequestedFiles) {
  TempDir dir;
  write_file(dir / ".zembra-recv-0011223344556677.part", "left by a crash");
  write_file(dir / "earlier.bin", std::string(1000, 'e'));
  auto tokens = std::make_shared<p2p::FileTokens>();
  p2p::ServerOptions o;
  o.key = kKey;
  o.tokens = tokens;
  o.folder_cap = 1000 + 5000;
  auto addr = p2p::start_server(dir.path().string(), std::move(o));
  ASSERT_TRUE(addr);
  EXPECT_FALSE(fs::exists(dir / ".zembra-recv-0011223344556677.part"));

  const std::string good = tokens->issue("asked.txt");
  const std::string big = tokens->issue("big.bin");
  struct Case {
    const char* what;
    std::string token;
    std::string name;
    std::string content;
    std::string error;  // "" = stored
  };
  const Case cases[] = {
      {"no token", "", "asked.txt", "planted", "P2P: receiver refused the file: the file was not requested"},
      {"an unknown token", std::string(32, 'a'), "asked.txt", "planted",
       "P2P: receiver refused the file: the file was not requested"},
      {"the token, another name sent", good, "other.txt", "wanted", ""},
      {"the token again", good, "asked.txt", "replayed", "P2P: receiver refused the file: the file was not requested"},
      // (Larger than the body's window, so the sender is still waiting for credit when it is stopped.)
      {"over the folder's cap", big, "big.bin", std::string(3u << 20, 'b'),
       "P2P: receiver refused the file: the receiving folder is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_task(p2p::send_file(with_key(c.token), loopback(*addr), c.name, bytes_of(c.content)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto asked = tokens->outcome(good);
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ(**asked, (dir / "asked.txt").string());
  EXPECT_EQ(read_file(dir / "asked.txt"), "wanted");
  auto refused = tokens->outcome(big);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "the receiving folder is full");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"asked.txt", "earlier.bin"}));
}

// A sender that gets no credit for its bytes gives up after its limit (30 s; shortened here).
TEST(P2pSender, GivesUpWithoutCredit) {
  quic::ServerOptions so;
  so.psk = kKey;
  auto server = quic::Server::start(zembra::platform::shared_runtime().executor(), so);
  ASSERT_TRUE(server);
  // Takes connections and never reads: the stream's first window (the head) is all the sender gets.
  auto hold = [](std::shared_ptr<quic::Server> s) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<quic::Connection>> held;
    for (;;) {
      auto op = s->accept();
      auto c = co_await std::move(op);
      if (!c) co_return;
      held.push_back(c);
    }
  };
  asio::co_spawn((*server)->strand(), hold(*server), asio::detached);
  auto o = with_key();
  o.credit_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(p2p::send_file(o, "127.0.0.1:" + std::to_string((*server)->port()), "stuck.bin",
                                   bytes_of(std::string(1 << 20, 's'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no credit from the receiver for 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  (*server)->close();
}

TEST(P2pSender, AddressAndReadFailures) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  auto addr = user_server(dir / "in");
  ASSERT_TRUE(addr);
  struct Case {
    std::string peer, path, error;
  };
  const Case cases[] = {
      {"localhost:4000", (dir / "a.txt").string(), "P2P: invalid peer address 'localhost:4000'"},
      {"127.0.0.1", (dir / "a.txt").string(), "P2P: invalid peer address '127.0.0.1'"},
      {"127.0.0.1:70000", (dir / "a.txt").string(), "P2P: invalid peer address '127.0.0.1:70000'"},
      {"[::1]:4000", (dir / "a.txt").string(), "invalid remote address: [::1]:4000"},
      {loopback(*addr), dir.path().string(), "P2P: cannot read '" + dir.path().string() + "': Is a directory"},
      {loopback(*addr), (dir / "none.txt").string(),
       "P2P: cannot read '" + (dir / "none.txt").string() + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.path);
    auto r = run_task(p2p::p2p_send_file(kKey, c.peer, c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(P2pSender, SendFileCommandStreamsFromDisk) {
  TempDir src, a, b;
  write_file(src / "report.txt", "hello");
  write_file(src / "empty.txt", "");
  write_file(src / "bad\xff.bin", "raw");
  p2p::P2pServerState state;
  EXPECT_EQ(p2p::server_addr(state), "");
  auto first = p2p::p2p_start_server(state, kKey, a.path().string());
  auto second = p2p::p2p_start_server(state, kKey, b.path().string());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(p2p::server_addr(state), *second);

  auto sent = run_task(p2p::p2p_send_file(kKey, loopback(*first), (src / "report.txt").string()));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "P2P_SENT: report.txt (5 bytes) → " + loopback(*first));
  auto empty = run_task(p2p::p2p_send_file(kKey, loopback(*second), (src / "empty.txt").string()));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "P2P_SENT: empty.txt (0 bytes) → " + loopback(*second));
  auto bad = run_task(p2p::p2p_send_file(kKey, loopback(*second), (src / "bad\xff.bin").string()));
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_EQ(*bad, "P2P_SENT: file (3 bytes) → " + loopback(*second));

  ASSERT_TRUE(wait_for_file(a / "report.txt"));
  EXPECT_EQ(read_file(a / "report.txt"), "hello");  // the first server still fills its own folder
  ASSERT_TRUE(wait_for_file(b / "empty.txt"));
  EXPECT_EQ(fs::file_size(b / "empty.txt"), 0u);
  ASSERT_TRUE(wait_for_file(b / "file"));
  EXPECT_EQ(read_file(b / "file"), "raw");
}

// What the client offers in its ClientHello: the organisation's PSK identity, the server name, no ALPN.
TEST(P2pSender, ClientHelloOffersThePskAndServerName) {
  struct Seen {
    std::mutex mu;
    std::string sni;
    std::string identity;
    bool alpn = false;
    bool any = false;
  };
  auto seen = std::make_shared<Seen>();
  TempDir dir;
  p2p::ServerOptions o;
  o.key = kKey;
  o.client_hello = [seen](std::span<const std::uint8_t> msg) {
    gnutls_datum_t d{const_cast<unsigned char*>(msg.data()), static_cast<unsigned>(msg.size())};
    std::lock_guard lock(seen->mu);
    seen->any = true;
    gnutls_ext_raw_parse(
        seen.get(),
        [](void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) -> int {
          auto* s = static_cast<Seen*>(ctx);
          if (tls_id == 41 && size >= 4) {  // pre_shared_key: identities length, identity length, identity
            const unsigned len = unsigned(data[2] << 8 | data[3]);
            if (4 + len <= size) s->identity.assign(reinterpret_cast<const char*>(data + 4), len);
          } else if (tls_id == 0 && size >= 5) {  // server_name: list length, type, name length, name
            s->sni.assign(reinterpret_cast<const char*>(data + 5), size - 5);
          } else if (tls_id == 16) {
            s->alpn = true;
          }
          return 0;
        },
        &d, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  };
  auto addr = p2p::start_server(dir.path().string(), std::move(o));
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run_task(p2p::send_file(with_key(), loopback(*addr), "h.txt", bytes_of("h"))));
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->any);
  EXPECT_EQ(seen->identity, kKey.identity);
  EXPECT_EQ(seen->sni, "zembra-p2p");
  EXPECT_FALSE(seen->alpn);
}

TEST(P2pNames, FinalComponent) {
  struct Case {
    const char* path;
    bool backslash;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"reports/q1/summary.pdf", true, "summary.pdf"}, {"C:\\docs\\q3.pdf", true, "q3.pdf"},
      {"docs/folder/", true, "folder"},              {"docs\\folder\\\\", true, "folder"},
      {"a\\b", false, "a\\b"},                       {"", true, std::nullopt},
      {".", true, std::nullopt},                     {"..", true, std::nullopt},
      {"x/..", true, std::nullopt},                  {"C:", true, std::nullopt},
      {"/", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p2p::final_component(c.path, c.backslash), c.want) << c.path;
}

}  // namespace
