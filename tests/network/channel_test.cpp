// The device channel: TLS 1.3 keyed by the organisation's key, over loopback TCP.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "network/channel/channel.h"
#include "network/channel/http.h"
#include "support/run_task.h"
#include "tcp_sync/frame.h"

namespace zembra::network::channel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
// Makes an awaited operation hand back its error code with the result instead of throwing, so each
// caller tests ec itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const char* kOrg = "3f1c7a52-8e0b-4d2a-9c55-0a7e6b1d9f20";
const char* kOtherOrg = "a9d0e4b1-1111-4c2a-8c55-0a7e6b1d9f21";

// A listener on 127.0.0.1 that accepts one connection and hands the raw socket to `serve`.
struct OneShotServer {
  // Shared with the accepting coroutine, which runs on the shared runtime and may outlast this
  // object.
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  // The acceptor is bound and listening when the constructor returns, so a client may connect to
  // port at once, before the coroutine has begun to accept.
  explicit OneShotServer(std::function<asio::awaitable<void>(tcp::socket)> serve) {
    auto ex = platform::shared_runtime().executor();
    acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    // co_spawn gets the lambda itself and not the awaitable it returns; that keeps the captures
    // alive for as long as the coroutine runs.
    asio::co_spawn(ex, [a = acceptor, serve]() -> asio::awaitable<void> {
      auto op = a->async_accept(kTuple);
      auto [ec, socket] = co_await std::move(op);
      if (!ec) co_await serve(std::move(socket));
    }, asio::detached);
  }
};

// The server's side of one exchange: the handshake, then one frame read and echoed with "echo:" before it.
struct EchoOutcome {
  std::promise<std::string> result;  // "frame:<body>" or "refused:<why>"
};

// Each way out sets the promise exactly once, since a second set_value would throw. A failed
// handshake and a failed read both give "refused:", so tests look for "refused:handshake" to know
// that no frame was being read. org is kept as a bare pointer and has to outlive the server, as
// the constants above do.
std::function<asio::awaitable<void>(tcp::socket)> echo_server(std::shared_ptr<EchoOutcome> out, const char* org,
                                                              std::chrono::milliseconds limit = 2000ms) {
  return [out, org, limit](tcp::socket socket) -> asio::awaitable<void> {
    auto op = accept(std::move(socket), credentials_for(org), {.handshake_limit = limit});
    auto s = co_await std::move(op);
    if (!s) {
      out->result.set_value("refused:" + s.error().message);
      co_return;
    }
    auto read_op = tcp_sync::read_frame(**s);
    auto frame = co_await std::move(read_op);
    if (!frame) {
      out->result.set_value("refused:" + frame.error().message);
      co_return;
    }
    const std::string body(frame->begin(), frame->end());
    const std::string echo = "echo:" + body;
    auto write_op = tcp_sync::write_frame(**s, echo);
    (void)co_await std::move(write_op);
    // Closes the channel before the result is set, so a test that has the result knows that the
    // exchange is over.
    auto bye = (*s)->shutdown();
    co_await std::move(bye);
    out->result.set_value("frame:" + body);
  };
}

TEST(Channel, SameKeyCarriesFramesBothWaysWithAnEphemeralKeyExchange) {
  auto out = std::make_shared<EchoOutcome>();
  auto got = out->result.get_future();
  OneShotServer server(echo_server(out, kOrg));
  // These 3145745 bytes need at least 193 TLS records of at most 16384 bytes each, so both sides
  // must join partial reads and writes.
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // several records and writes
  auto reply = test::run_task([&]() -> asio::awaitable<std::string> {
    auto s = co_await connect("127.0.0.1", server.port, credentials_for(kOrg));
    // Failures return as text, because gtest's ASSERT macros contain a plain return, which a
    // coroutine does not allow; the comparison after run_task then shows the text.
    if (!s) co_return "connect failed: " + s.error().message;
    // The key alone is never the key exchange: every connection adds an ephemeral share.
    EXPECT_EQ((*s)->description(), "TLS1.3 ECDHE-PSK X25519 AES-128-GCM");
    if (auto w = co_await tcp_sync::write_frame(**s, big); !w) co_return "write failed";
    auto r = co_await tcp_sync::read_frame(**s);
    if (!r) co_return "read failed: " + r.error().message;
    co_return std::string(r->begin(), r->end());
  }());
  EXPECT_EQ(reply, "echo:" + big);
  EXPECT_EQ(got.get(), "frame:" + big);
}

// Whatever the other side is, when it does not hold the organisation's key nothing of the connection's
// own data crosses: the server reads no frame, the client gets no reply.
TEST(Channel, APeerWithoutTheKeyGetsNothingAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(std::uint16_t port)> client;
  };
  // Each client returns its error text, or "connected" or "reply" if it got through, which is what
  // the loop rules out.
  const std::vector<Case> cases = {
      {"another organisation's key",
       [](std::uint16_t port) -> asio::awaitable<std::string> {
         auto s = co_await connect("127.0.0.1", port, credentials_for(kOtherOrg), {.handshake_limit = 2000ms});
         co_return s ? "connected" : s.error().message;
       }},
      {"the right identity with a wrong key",
       [](std::uint16_t port) -> asio::awaitable<std::string> {
         Credentials forged = credentials_for(kOrg);
         // Flipping one bit leaves the identity right, so only the key can be the cause of the
         // refusal.
         forged.key[0] ^= 1;
         auto s = co_await connect("127.0.0.1", port, forged, {.handshake_limit = 2000ms});
         co_return s ? "connected" : s.error().message;
       }},
      {"a plain frame in clear",
       [](std::uint16_t port) -> asio::awaitable<std::string> {
         tcp::socket sock(co_await asio::this_coro::executor);
         co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
         (void)co_await tcp_sync::write_frame(sock, R"({"org_id":"x","node_id":"y","changes":[]})");
         auto r = co_await tcp_sync::read_frame(sock);
         co_return r ? "reply" : r.error().message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<EchoOutcome>();
    auto got = out->result.get_future();
    OneShotServer server(echo_server(out, kOrg));
    const std::string client = test::run_task(c.client(server.port));
    EXPECT_NE(client, "connected");
    EXPECT_NE(client, "reply");
    // The 5 s wait is longer than the server's 2000 ms handshake limit, so a server that hangs
    // fails the test instead of blocking it.
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(got.get().starts_with("refused:handshake")) << client;
  }
}

TEST(Channel, AServerWithoutTheKeyIsRefusedByTheClient) {
  auto out = std::make_shared<EchoOutcome>();
  auto got = out->result.get_future();
  OneShotServer server(echo_server(out, kOtherOrg));
  auto r = test::run_task(connect("127.0.0.1", server.port, credentials_for(kOrg), {.handshake_limit = 2000ms}));
  ASSERT_FALSE(r);
  // The client's message names the peer, and the server's own handshake fails too: neither side
  // takes the connection as made.
  EXPECT_TRUE(r.error().message.starts_with("handshake with 127.0.0.1:")) << r.error().message;
  EXPECT_TRUE(got.get().starts_with("refused:handshake"));
}

TEST(Channel, ASilentClientIsCutAtTheHandshakeLimit) {
  auto out = std::make_shared<EchoOutcome>();
  auto got = out->result.get_future();
  OneShotServer server(echo_server(out, kOrg, 300ms));
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port});
  const char one = 0x16;  // the first byte of a hello, then nothing
  asio::write(sock, asio::buffer(&one, 1));
  // The socket stays open through this wait, so it is the 300 ms limit that ends the handshake and
  // not a close by the client.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "refused:handshake: no handshake in time");
}

// An HTTP server behind the channel that answers any request with `raw`, then closes (a TLS close) or,
// with `hold`, stays silent.
std::function<asio::awaitable<void>(tcp::socket)> raw_http_server(std::string raw, bool hold = false) {
  return [raw, hold](tcp::socket socket) -> asio::awaitable<void> {
    auto op = accept(std::move(socket), credentials_for(kOrg));
    auto s = co_await std::move(op);
    if (!s) co_return;
    std::string head;
    char buf[1024];
    // The request head may arrive in pieces, so reading goes on until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto read_op = (*s)->async_read_some(asio::buffer(buf), kTuple);
      auto [ec, n] = co_await std::move(read_op);
      head.append(buf, n);
      if (ec) co_return;
    }
    auto write_op = asio::async_write(**s, asio::buffer(raw), kTuple);
    (void)co_await std::move(write_op);
    // Keeps the channel open with no more data for 5 s, well beyond the 400 ms deadline of the
    // requests, so the client must give up by itself.
    if (hold) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 5s);
      auto waiting = wait.async_wait(kTuple);
      (void)co_await std::move(waiting);
    }
    // For a reply without a length this close marks the end of the body.
    auto bye = (*s)->shutdown();
    co_await std::move(bye);
  };
}

TEST(ChannelHttp, BodiesOfEachFramingUpToTheirCapAndTheirFaults) {
  struct Case {
    const char* what;
    std::string raw;
    std::size_t max_body;
    std::string want;  // "status|body|too_large|body_error", or "fail:<message>"
    bool hold = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Faults in the body leave the status in place and go to body_error; a reply that is not HTTP
  // fails the request as a whole. The cap counts body bytes: a length of 5 against 4, chunks of 3
  // + 3 against 5, and 6 bytes up to the close against 5 all give an empty body with too_large
  // set. A cap of 0 means that no body is wanted, so the same 5 bytes there do not count as too
  // large.
  const std::vector<Case> cases = {
      {"by length, more bytes after it ignored", ok + "Content-Length: 5\r\n\r\nhelloXYZ", 64, "200|hello|0|"},
      {"chunked, with an extension and a trailer", ok + "transfer-encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       64, "200|hello world|0|"},
      {"up to the close", ok + "\r\nuntil the end", 64, "200|until the end|0|"},
      {"an empty body by length", ok + "Content-Length: 0\r\n\r\n", 64, "200||0|"},
      {"a length past the cap is not read", ok + "Content-Length: 5\r\n\r\nhello", 4, "200||1|"},
      {"chunks past the cap", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, "200||1|"},
      {"a close-delimited body past the cap", ok + "\r\n123456", 5, "200||1|"},
      {"cut short of its length", ok + "Content-Length: 10\r\n\r\nshort", 64,
       "200||0|connection closed before the end of the body"},
      {"a malformed chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 64, "200||0|bad chunk size"},
      {"chunks cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhe", 64,
       "200||0|connection closed before the end of the body"},
      {"a length that is not a number", ok + "Content-Length: 1e3\r\n\r\nx", 64, "200||0|bad Content-Length"},
      {"a body that stops coming", ok + "Content-Length: 10\r\n\r\nabc", 64,
       "200||0|the body did not arrive within 400 ms", true},
      {"a failure status: its body is not read", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot", 64, "404||0|"},
      {"no body asked for", ok + "Content-Length: 5\r\n\r\nhello", 0, "200||0|"},
      {"not HTTP at all (refused at the first bytes)", "SSH-2.0-OpenSSH\r\n", 64, "fail:reply is not HTTP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One server takes one connection, so every case needs its own.
    OneShotServer server(raw_http_server(c.raw, c.hold));
    HttpRequest request;
    request.path = "/x";
    // This limit appears in the expected text of the case whose body stops coming; change both
    // together.
    request.deadline = 400ms;
    request.max_body = c.max_body;
    auto r = test::run_task(http_request(credentials_for(kOrg), BaseUrl{"127.0.0.1", server.port, ""}, request));
    const std::string got = r ? fmt::format("{}|{}|{}|{}", r->status, r->body, r->too_large ? 1 : 0, r->body_error)
                              : "fail:" + r.error().message;
    EXPECT_EQ(got, c.want);
  }
}

TEST(Channel, BaseUrlsAreReadAsHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // Brackets around an IPv6 address and trailing slashes are dropped, and a missing port becomes
  // 80. Refused are another scheme, a port above 65535 and an empty host.
  const std::vector<Case> cases = {
      {"http://10.0.0.5:3002", std::pair<std::string, std::uint16_t>{"10.0.0.5", 3002}},
      {"http://[fe80::1]:3002///", std::pair<std::string, std::uint16_t>{"fe80::1", 3002}},
      {"http://master.local", std::pair<std::string, std::uint16_t>{"master.local", 80}},
      {"https://10.0.0.5:3002", std::nullopt},
      {"http://10.0.0.5:99999", std::nullopt},
      {"http://:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_base_url(c.url);
    // Stops here on a mismatch, so that want is only read when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

}  // namespace
}  // namespace zembra::network::channel
