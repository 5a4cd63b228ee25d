// Direct connection by address, on loopback listeners of the test's own.
#include "network/direct_connect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/program_env.h"
#include "support/run_task.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that never accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  std::vector<int> clients;
  // The address is zero-initialised and its port never set, so bind picks a free port; getsockname
  // then reads back the number, which ntohs turns into host order for the tests.
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Connects clients until one is left waiting: the accept queue is then full.
  void fill() {
    // The kernel completes handshakes without any accept call until the queue is full. Each
    // non-blocking client gets 300 ms to become writable; a poll result of 0 means its handshake
    // is still pending, so the next connection would hang too. The bound of 16 makes a queue that
    // never fills a failure instead of an endless loop.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Stored before the poll, so that the client left hanging is also closed by the destructor.
      clients.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;  // this one hangs
    }
    FAIL() << "the accept queue never filled";
  }
  ~Listener() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

// The port must fit in 16 bits, as the cast would silently wrap a larger value.
Result<void> connect(platform::EventSink* sink, std::string ip, int port) {
  return test::run_task(network::connect_direct_ip(sink, std::move(ip), static_cast<std::uint16_t>(port)));
}

TEST(DirectConnect, ListenerAnswersAndIsAnnounced) {
  Listener l(16);
  platform::RecordingEventSink sink;
  // Both attempts succeed though nothing accepts: the backlog of 16 has room for every connection
  // this test makes.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect(&sink, "127.0.0.1", l.port));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);  // each attempt announces; nothing is stored
  EXPECT_EQ(events[0].name, "node-discovered");
  EXPECT_TRUE(events[0].to_all);
  const std::string target = "127.0.0.1:" + std::to_string(l.port);
  // The payload is compared as text, which pins the key order and the compact form as well as the
  // values.
  EXPECT_EQ(events[0].payload.dump(), R"({"addresses":["127.0.0.1"],"name":"direct-)" + target + R"(","port":)" +
                                          std::to_string(l.port) + R"(,"type":"direct_ip_fallback"})");
  EXPECT_EQ(events[1].payload, events[0].payload);
  // A name the system resolves.
  sink.clear();
  ASSERT_TRUE(connect(&sink, "localhost", l.port));
  ASSERT_EQ(sink.count("node-discovered"), 1u);
  // The event carries the name as it was given, not the address it resolved to.
  EXPECT_EQ(sink.payloads("node-discovered")[0]["name"], "direct-localhost:" + std::to_string(l.port));
  EXPECT_EQ(sink.payloads("node-discovered")[0]["addresses"], nlohmann::json({"localhost"}));
}

TEST(DirectConnect, RefusedAtOnce) {
  const int port = test::free_loopback_ports(1)[0];
  platform::RecordingEventSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto r = connect(&sink, "127.0.0.1", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "DIRECT_CONNECT_FAILED: Could not reach 127.0.0.1:" + std::to_string(port) + " — Connection refused");
  // One second is well under the three-second timeout, so this shows that the refusal itself ended
  // the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(sink.events().size(), 0u);
}

TEST(DirectConnect, FullAcceptQueueTimesOutAfterThreeSeconds) {
  Listener l(0);
  // The queue has to be full before the attempt starts, or the kernel would complete the handshake
  // and the connection would succeed.
  l.fill();
  platform::RecordingEventSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto r = connect(&sink, "127.0.0.1", l.port);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "DIRECT_CONNECT_TIMEOUT: No response from 127.0.0.1:" + std::to_string(l.port) + " within 3 seconds");
  // The window around 3 s allows 100 ms for timer rounding below and 1.5 s for a loaded machine
  // above.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(sink.events().size(), 0u);
}

TEST(DirectConnect, UnknownNameFails) {
  // The name is looked up by the system resolver: only where no lookup can leave the machine.
  if (std::getenv("ZEMBRA_TEST_NETNS") == nullptr) GTEST_SKIP() << "needs the tests' private network namespace";
  // The reserved .invalid domain never resolves. The text after the dash comes from the system and
  // can vary, so only the prefix is checked.
  auto r = connect(nullptr, "no-such-node.invalid", 3002);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("DIRECT_CONNECT_FAILED: Could not reach no-such-node.invalid:3002 — "))
      << r.error().message;
}

}  // namespace
