// Files between devices over our QUIC transport: the sender, the file server and the receiver's rules,
// with malformed streams written by a raw client on the same transport.
#include "network/p2p.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/runtime.h"
#include "support/run_task.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace p2p = zembra::p2p;
namespace quic = zembra::quic;
using zembra::test::read_file;
using zembra::test::run_task;
using zembra::test::TempDir;
using zembra::test::write_file;

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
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

std::string header(std::uint64_t len) {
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
    o.signature_schemes = p2p::SkipServerVerification{}.supported_verify_schemes();
    o.accept_certificate = [](const std::vector<std::string>&) { return true; };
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
  auto addr = p2p::start_server(dir.path().string());
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_TRUE(addr->starts_with("0.0.0.0:")) << *addr;
  std::string content(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  auto r = run_task(p2p::send_file(loopback(*addr), "big.bin", bytes_of(content)));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(wait_for_file(dir / "big.bin"));
  EXPECT_EQ(read_file(dir / "big.bin"), content);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"big.bin"});
}

// The server answers from the address its peer wrote to (not the one routing would pick for the reply),
// so a client on a connected socket hears it on any of the host's addresses.
TEST(P2pTransfer, ServerAnswersFromTheAddressWrittenTo) {
  TempDir dir;
  auto addr = p2p::start_server(dir.path().string());
  ASSERT_TRUE(addr);
  auto r = run_task(p2p::send_file("127.0.0.3:" + port_of(*addr), "via3.txt", bytes_of("three")));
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
  const Case cases[] = {
      {"empty file", {{header(5) + "e.txt"}}, {"e.txt="}, {""}},
      {"name of 4096 bytes", {{header(4096) + deep + "body"}}, {"ok.bin=body"}, {""}},
      {"name length 4097", {{header(4097) + std::string(4097, 'n') + "body"}}, {}, {stopped}},
      {"directory parts", {{header(22) + "reports/q1/summary.pdf" + "pdf"}}, {"summary.pdf=pdf"}, {""}},
      {"backslash parts", {{header(11) + "a\\b\\win.txt" + "w"}}, {"win.txt=w"}, {""}},
      {"invalid UTF-8", {{header(5) + "a\xff.bn" + "x"}}, {"a\xEF\xBF\xBD.bn=x"}, {""}},
      {"3 bytes of length, then the next stream",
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
    auto addr = p2p::start_server(dir.path().string());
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

TEST(P2pReceiver, ReplacesFileAndSymlinkWithoutFollowing) {
  TempDir dir, elsewhere;
  write_file(dir / "same.txt", "old content");
  write_file(elsewhere / "target.txt", "must stay");
  fs::create_symlink(elsewhere / "target.txt", dir / "link.txt");
  auto addr = p2p::start_server(dir.path().string());
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run_task(p2p::send_file(loopback(*addr), "same.txt", bytes_of("new"))));
  ASSERT_TRUE(run_task(p2p::send_file(loopback(*addr), "link.txt", bytes_of("replaced"))));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         (read_file(dir / "same.txt") != "new" || fs::is_symlink(dir / "link.txt"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(dir / "same.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "link.txt"), "replaced");
  EXPECT_EQ(read_file(elsewhere / "target.txt"), "must stay");
}

TEST(P2pReceiver, UnstorableStreamFailsTheSender) {
  TempDir dir;
  auto addr = p2p::start_server((dir / "missing").string());
  ASSERT_TRUE(addr);
  auto r = run_task(p2p::send_file(loopback(*addr), "x.bin", bytes_of(std::string(100000, 'x'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sending stopped by peer: error 0");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(P2pReceiver, PrintsCompletionLineAfterRename) {
  TempDir dir;
  auto addr = p2p::start_server(dir.path().string());
  ASSERT_TRUE(addr);
  testing::internal::CaptureStdout();
  auto r = run_task(p2p::send_file(loopback(*addr), "line.txt", bytes_of("l")));
  bool landed = wait_for_file(dir / "line.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ASSERT_TRUE(landed);
  EXPECT_NE(out.find("[P2P] Received → " + (dir / "line.txt").string() + "\n"), std::string::npos) << out;
}

TEST(P2pReceiver, SeventeenthConnectionIsRefused) {
  TempDir dir;
  auto addr = p2p::start_server(dir.path().string());
  ASSERT_TRUE(addr);
  auto& rt = zembra::platform::shared_runtime();
  auto strand = asio::make_strand(rt.executor());
  auto task = [](quic::Strand strand, std::uint16_t port) -> asio::awaitable<std::vector<std::string>> {
    quic::ClientOptions o;
    o.server_name = "zembra-p2p";
    o.signature_schemes = p2p::SkipServerVerification{}.supported_verify_schemes();
    asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::shared_ptr<quic::Connection>> held;
    std::vector<std::string> out;
    for (int i = 0; i < 17; ++i) {
      auto op = quic::connect(strand, ep, o);
      auto c = co_await std::move(op);
      if (!c) {
        out.push_back(c.error().message);
        continue;
      }
      // The server takes a connection once its handshake is confirmed: give it a moment.
      asio::steady_timer t(strand, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if ((*c)->closed()) out.push_back("closed");
      held.push_back(*c);
    }
    for (auto& c : held) {
      auto op = c->close(0, "done");
      co_await std::move(op);
    }
    co_return out;
  };
  auto out = asio::co_spawn(strand, task(strand, static_cast<std::uint16_t>(std::stoi(port_of(*addr)))),
                            asio::use_future)
                 .get();
  ASSERT_EQ(out.size(), 1u) << (out.empty() ? "" : out[0]);
  // A later connection is served again once the others are gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(run_task(p2p::send_file(loopback(*addr), "after.txt", bytes_of("a"))));
  EXPECT_TRUE(wait_for_file(dir / "after.txt"));
}

TEST(P2pSender, AddressAndReadFailures) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  auto addr = p2p::start_server((dir / "in").string());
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
    auto r = run_task(p2p::p2p_send_file(c.peer, c.path));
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
  auto first = p2p::p2p_start_server(state, a.path().string());
  auto second = p2p::p2p_start_server(state, b.path().string());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(p2p::server_addr(state), *second);

  auto sent = run_task(p2p::p2p_send_file(loopback(*first), (src / "report.txt").string()));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "P2P_SENT: report.txt (5 bytes) → " + loopback(*first));
  auto empty = run_task(p2p::p2p_send_file(loopback(*second), (src / "empty.txt").string()));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "P2P_SENT: empty.txt (0 bytes) → " + loopback(*second));
  auto bad = run_task(p2p::p2p_send_file(loopback(*second), (src / "bad\xff.bin").string()));
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_EQ(*bad, "P2P_SENT: file (3 bytes) → " + loopback(*second));

  ASSERT_TRUE(wait_for_file(a / "report.txt"));
  EXPECT_EQ(read_file(a / "report.txt"), "hello");  // the first server still fills its own folder
  ASSERT_TRUE(wait_for_file(b / "empty.txt"));
  EXPECT_EQ(fs::file_size(b / "empty.txt"), 0u);
  ASSERT_TRUE(wait_for_file(b / "file"));
  EXPECT_EQ(read_file(b / "file"), "raw");
}

// What the client offers in its ClientHello: the five schemes in order, the server name, no ALPN.
TEST(P2pSender, ClientHelloOffersSchemesAndServerName) {
  struct Seen {
    std::mutex mu;
    std::vector<std::uint16_t> schemes;
    std::string sni;
    bool alpn = false;
    bool any = false;
  };
  auto seen = std::make_shared<Seen>();
  TempDir dir;
  auto addr = p2p::start_server(dir.path().string(), [seen](std::span<const std::uint8_t> msg) {
    gnutls_datum_t d{const_cast<unsigned char*>(msg.data()), static_cast<unsigned>(msg.size())};
    std::lock_guard lock(seen->mu);
    seen->any = true;
    gnutls_ext_raw_parse(
        seen.get(),
        [](void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) -> int {
          auto* s = static_cast<Seen*>(ctx);
          if (tls_id == 13 && size >= 2) {  // signature_algorithms
            for (unsigned i = 2; i + 1 < size; i += 2) s->schemes.push_back(std::uint16_t(data[i] << 8 | data[i + 1]));
          } else if (tls_id == 0 && size >= 5) {  // server_name: list length, type, name length, name
            s->sni.assign(reinterpret_cast<const char*>(data + 5), size - 5);
          } else if (tls_id == 16) {
            s->alpn = true;
          }
          return 0;
        },
        &d, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  });
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run_task(p2p::send_file(loopback(*addr), "h.txt", bytes_of("h"))));
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->any);
  EXPECT_EQ(seen->schemes, (std::vector<std::uint16_t>{0x0403, 0x0503, 0x0804, 0x0805, 0x0807}));
  EXPECT_EQ(seen->sni, "zembra-p2p");
  EXPECT_FALSE(seen->alpn);
}

TEST(P2pCertificate, SelfSignedP256WithOneDnsName) {
  auto cert = quic::make_self_signed("zembra-p2p");
  ASSERT_TRUE(cert) << cert.error().message;
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(cert->cert_der.data()), static_cast<unsigned>(cert->cert_der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(bits, 256u);
  char name[64];
  size_t size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &size, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, size), "zembra-p2p");
  size = sizeof name;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, name, &size, nullptr), 0);  // the only one
  gnutls_x509_crt_deinit(crt);
  // The key is PKCS#8 (DER): it imports as such, unencrypted.
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert->key_pkcs8_der.data()),
                   static_cast<unsigned>(cert->key_pkcs8_der.size())};
  EXPECT_EQ(gnutls_x509_privkey_import_pkcs8(key, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
  gnutls_x509_privkey_deinit(key);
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
