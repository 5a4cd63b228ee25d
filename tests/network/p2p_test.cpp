// Files between devices over our QUIC transport: the sender, the file server and the receiver's rules,
// with malformed streams written by a raw client on the same transport.
#include "network/p2p.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
