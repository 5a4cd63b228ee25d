// The sync transport's frames over real loopback TCP connections.
#include "tcp_sync/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime.h"
#include "support/run_task.h"

namespace {

namespace tcp_sync = zembra::tcp_sync;
using asio::ip::tcp;
using zembra::test::run_task;

// A connected pair of loopback sockets on the shared runtime.
struct Pair {
  // Each test sends on `a`, the connecting end, and reads on `b`, the accepted one.
  tcp::socket a, b;
};
// Port 0 lets the system choose a free port, which `local_endpoint` then gives back. The acceptor
// is already listening once constructed, so `connect` completes against its queue before `accept`
// is called. Swapping the two calls would block this single thread forever.
Pair connected_pair() {
  auto ex = zembra::platform::shared_runtime().executor();
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

TEST(Frame, WritesLengthThenBody) {
  auto p = connected_pair();
  const std::string body = R"({"applied":0,"ok":true})";
  ASSERT_TRUE(run_task(tcp_sync::write_frame(p.a, body)));
  std::string raw(4 + body.size(), '\0');
  asio::read(p.b, asio::buffer(raw));
  // The body is 23 bytes, hence 0x17 in the last of the four big-endian length bytes. The explicit
  // count of 4 is needed because the literal begins with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(raw, std::string("\x00\x00\x00\x17", 4) + body);
}

TEST(Frame, ReadCases) {
  struct Case {
    const char* what;
    std::string wire;  // what the peer sends before closing
    std::string body;  // expected body, or
    std::string error;  // expected error
  };
  // A non-empty `error` marks a case that must fail, so the empty body still counts as a success.
  // The last length, 0x04000001, is 67108865, one more than the maximum, and is refused although
  // no body byte follows.
  const Case cases[] = {
      {"empty body", std::string("\0\0\0\0", 4), "", ""},
      {"small body", std::string("\0\0\0\x02", 4) + "{}", "{}", ""},
      {"two bytes, then the end", std::string("\0\0", 2), "", "read frame len: early eof"},
      {"short body", std::string("\0\0\0\x05", 4) + "ab", "", "read frame body: early eof"},
      {"one byte over the maximum", std::string("\x04\x00\x00\x01", 4), "",
       "frame too large: 67108865 bytes (max 67108864)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = connected_pair();
    asio::write(p.a, asio::buffer(c.wire));
    // Ends only the sending direction, so the reader meets the end of the stream right after
    // `wire`. Without it the two short cases would wait for more bytes instead of reporting an
    // early end.
    p.a.shutdown(tcp::socket::shutdown_send);
    auto r = run_task(tcp_sync::read_frame(p.b));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Frame, MaximumLengthIsReadInFull) {
  auto p = connected_pair();
  std::string body(tcp_sync::kMaxFrameBytes, 'm');
  // 0x04000000 is 67108864, the maximum itself, so the limit is inclusive. The blocking write
  // needs its own thread: a body this large outgrows the socket buffers and would stall until
  // someone reads.
  std::thread writer([&] { asio::write(p.a, asio::buffer(std::string("\x04\x00\x00\x00", 4) + body)); });
  auto r = run_task(tcp_sync::read_frame(p.b));
  // Join before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  writer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), tcp_sync::kMaxFrameBytes);
}

TEST(Frame, SilentPeerEndsTheReadWhenALimitIsGiven) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string wire;  // sent, then nothing more (the connection stays open)
    std::string error;
  };
  const Case cases[] = {
      {"nothing at all", "", "read frame len: connection silent for 150 ms"},
      {"part of the length", std::string("\0\0", 2), "read frame len: connection silent for 150 ms"},
      // The announced 64 MiB is not allocated up front: only what arrived is held.
      {"part of a large body", std::string("\x04\x00\x00\x00", 4) + "abc", "read frame body: connection silent for 150 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = connected_pair();
    if (!c.wire.empty()) asio::write(p.a, asio::buffer(c.wire));
    const auto start = std::chrono::steady_clock::now();
    // Neither end is shut down here, so the 150 ms limit is the one thing that can finish this
    // read.
    auto r = run_task(tcp_sync::read_frame(p.b, tcp_sync::ReadLimits{150ms}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A peer that keeps sending, slowly, is not cut off: the limit counts silence, not the whole frame.
  auto p = connected_pair();
  // Six bytes 60 ms apart take about 360 ms, well over the 150 ms limit, while each single gap
  // stays below it. A limit on the whole frame would fail here.
  std::thread writer([&] {
    asio::write(p.a, asio::buffer(std::string("\0\0\0\x06", 4)));
    for (char ch : std::string("abcdef")) {
      std::this_thread::sleep_for(60ms);
      asio::write(p.a, asio::buffer(&ch, 1));
    }
  });
  auto r = run_task(tcp_sync::read_frame(p.b, tcp_sync::ReadLimits{150ms}));
  writer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(r->begin(), r->end()), "abcdef");
}

}  // namespace
