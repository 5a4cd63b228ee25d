// The master heartbeat's rounds against a loopback stand-in for the master's "/healthz" behind the
// organisation's channel, on a runtime with a test clock.
#include "network/heartbeat.h"

#include <gtest/gtest.h>

#include "support/channel_peer.h"
#include "support/program_env.h"
#include "support/stub_server.h"

namespace {

using namespace zembra;
using namespace zembra::network;
using namespace std::chrono_literals;

constexpr const char* kOrg = "7e2d9c40-1a3b-4c5d-8e6f-0a1b2c3d4e5f";

// The master's HTTP service behind the organisation's channel: channel_port() is where the heartbeat goes.
struct ChannelMaster : test::StubServer {
  test::ChannelFront front{port(), kOrg};
  int channel_port() const { return front.port(); }
};

DiscoveredService master(std::string name, std::vector<std::string> addresses, int port) {
  DiscoveredService s;
  s.fullname = std::move(name);
  s.txt = {{"version", "2.0.0"}, {"type", "master"}, {"tag", "0123456789abcdef0123456789abcdef"}};
  s.addresses = std::move(addresses);
  s.port = static_cast<std::uint16_t>(port);
  return s;
}

// A runtime on `clock` that is stopped when its fixture ends but never destroyed, like the program's shared
// one: a request's thread may still be leaving the runtime's executor just after the check it answered has
// returned (its outcome is sent before the thread lets go of the executor), and destroying the runtime
// under it would free memory that thread still touches.
platform::Runtime& kept_runtime(platform::Clock* clock) {
  static auto* kept = new std::vector<std::unique_ptr<platform::Runtime>>();
  kept->push_back(std::make_unique<platform::Runtime>(
      platform::RuntimeOptions{.io_threads = 1, .blocking_threads = 1, .clock = clock}));
  return *kept->back();
}

struct Fixture {
  platform::ManualClock clock{platform::Clock::SystemTime{std::chrono::milliseconds(1'700'000'000'250)}};
  platform::Runtime& rt = kept_runtime(&clock);  // stopped (its threads joined) before the clock goes
  platform::RecordingEventSink sink;
  std::shared_ptr<SharedServiceMap> services = [] {
    auto map = std::make_shared<SharedServiceMap>();  // masters of this organisation carry its tag
    set_own_tag(*map, [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); });
    return map;
  }();
  std::vector<std::string> flushed;
  Result<FlushReport> flush_result = FlushReport{2, 1, 0};
  std::unique_ptr<Heartbeat> hb;

  // The limit of each check: long enough for a handshake on a loaded machine; a case that needs the
  // limit to run out gives a short one.
  explicit Fixture(std::chrono::milliseconds request_timeout = 5s) {
    HeartbeatOptions o;
    o.events = &sink;
    o.services = services;
    o.runtime = &rt;
    o.request_timeout = request_timeout;
    o.credentials = [] { return channel::credentials_for(kOrg); };
    o.flush = [this](const std::string& url) -> asio::awaitable<Result<FlushReport>> {
      flushed.push_back(url);
      co_return flush_result;
    };
    hb = std::make_unique<Heartbeat>(std::move(o));
  }
  ~Fixture() { rt.shutdown(); }
  void put(DiscoveredService s) {
    std::lock_guard lock(services->mu);
    services->map[s.fullname] = std::move(s);
  }
  void check() { asio::co_spawn(rt.executor(), hb->check(), asio::use_future).get(); }
};

TEST(Heartbeat, HealthStatusesCountAsTheyShould) {
  struct Case {
    const char* what;
    test::StubReply reply;
    bool healthy;
  };
  const Case cases[] = {
      {"200", {.status = 200}, true},
      {"204", {.status = 204}, true},
      {"299", {.status = 299}, true},
      {"404", {.status = 404}, false},
      {"503", {.status = 503}, false},
      {"time-out", {.status = 200, .delay = 1500ms}, false},
  };
  for (const auto& c : cases) {
    ChannelMaster stub;
    stub.on("GET", "/healthz", c.reply);
    Fixture f(c.reply.delay > 0ms ? 300ms : 5s);
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, stub.channel_port()));
    f.check();
    EXPECT_EQ(f.hb->failures(), c.healthy ? 0u : 1u) << c.what;
    EXPECT_EQ(f.hb->last_seen().has_value(), c.healthy) << c.what;
  }
  // Refused: nothing listens on the port.
  Fixture f;
  f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, test::free_loopback_ports(1)[0]));
  f.check();
  EXPECT_EQ(f.hb->failures(), 1u);
}

// A master that cannot prove the organisation's key fails every check however it answers, so it can
// neither end an outage nor receive the queue.
TEST(Heartbeat, AMasterWithoutTheKeyNeverPasses) {
  test::StubServer plain;
  plain.on("GET", "/healthz", {.status = 204});
  test::ChannelFront stranger(plain.port(), "another-organisation");
  for (int port : {plain.port(), static_cast<int>(stranger.port())}) {
    Fixture f;
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, port));
    for (int i = 0; i < 4; ++i) f.check();
    EXPECT_EQ(f.hb->failures(), 4u);
    EXPECT_FALSE(f.hb->last_seen().has_value());
    EXPECT_TRUE(f.flushed.empty());
  }
  EXPECT_EQ(plain.count("/healthz"), 0u);
}

TEST(Heartbeat, OutageThenRecovery) {
  ChannelMaster stub;
  stub.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 503},
                                       {.status = 503}, {.status = 204}});
  Fixture f;
  // No address: the request goes to 127.0.0.1 and the record's port.
  f.put(master("zembra-master._zembra._tcp.local.", {}, stub.channel_port()));
  for (int i = 0; i < 2; ++i) f.check();
  EXPECT_EQ(f.sink.count("MASTER_UNREACHABLE"), 0u);
  f.check();
  ASSERT_EQ(f.sink.count("MASTER_UNREACHABLE"), 1u);
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.channel_port());
  EXPECT_EQ(f.sink.payloads("MASTER_UNREACHABLE")[0].dump(),
            R"({"detected_by":"heartbeat","failure_count":3,"last_seen":null,"master_url":")" + url + R"("})");
  EXPECT_EQ(f.sink.events()[0].to_all, true);
  f.check();
  f.check();
  EXPECT_EQ(f.sink.count("MASTER_UNREACHABLE"), 1u);
  EXPECT_EQ(f.hb->failures(), 5u);
  EXPECT_TRUE(f.flushed.empty());
  f.check();  // 204
  EXPECT_EQ(f.flushed, (std::vector<std::string>{url}));
  EXPECT_EQ(f.hb->failures(), 0u);
  ASSERT_EQ(f.sink.count("SYNC_RESTORED"), 1u);
  const auto restored = f.sink.payloads("SYNC_RESTORED")[0];
  EXPECT_EQ(restored.dump(), R"({"discarded":0,"failed":1,"master_url":")" + url +
                                 R"(","recovered_at":"2023-11-14T22:13:20.250+00:00","replayed":2})");
  EXPECT_EQ(restored["recovered_at"], *f.hb->last_seen());
  EXPECT_EQ(stub.count("/healthz"), 6u);
}

TEST(Heartbeat, ShortOutagesFlushFailuresAndMasterChanges) {
  ChannelMaster down, up;
  down.on("GET", "/healthz", {.status = 503});
  up.on("GET", "/healthz", {.status = 200});
  {  // Two failures then a success: no event, no flush, the counter back to 0.
    ChannelMaster seq;
    seq.on_sequence("GET", "/healthz", {{.status = 503}, {.status = 503}, {.status = 200}});
    Fixture f;
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, seq.channel_port()));
    for (int i = 0; i < 3; ++i) f.check();
    EXPECT_EQ(f.hb->failures(), 0u);
    EXPECT_TRUE(f.sink.events().empty());
    EXPECT_TRUE(f.flushed.empty());
  }
  {  // The master URL changes while the counter runs: it carries on, the event names the new URL.
    Fixture f;
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, down.channel_port()));
    f.check();
    f.check();
    f.put(master("a._zembra._tcp.local.", {"127.0.0.1"}, test::free_loopback_ports(1)[0]));
    f.check();
    ASSERT_EQ(f.sink.count("MASTER_UNREACHABLE"), 1u);
    EXPECT_NE(f.sink.payloads("MASTER_UNREACHABLE")[0]["master_url"],
              "http://127.0.0.1:" + std::to_string(down.channel_port()));
  }
  {  // No master: the counter is reset.
    Fixture f;
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, down.channel_port()));
    f.check();
    {
      std::lock_guard lock(f.services->mu);
      f.services->map.clear();
    }
    f.check();
    EXPECT_EQ(f.hb->failures(), 0u);
  }
  {  // A failed flush sends no event; the heartbeat is reachable again.
    Fixture f;
    f.flush_result = fail("database is locked");
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, down.channel_port()));
    for (int i = 0; i < 3; ++i) f.check();
    f.put(master("m._zembra._tcp.local.", {"127.0.0.1"}, up.channel_port()));
    f.check();
    EXPECT_EQ(f.flushed.size(), 1u);
    EXPECT_EQ(f.sink.count("SYNC_RESTORED"), 0u);
    EXPECT_FALSE(f.hb->unreachable());
  }
}

TEST(Heartbeat, TimesCarryTheDigitsTheyNeed) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point{std::chrono::seconds(1'700'000'000)};
  struct Case {
    std::chrono::nanoseconds frac;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2023-11-14T22:13:20+00:00"},
      {250ms, "2023-11-14T22:13:20.250+00:00"},
      {1us, "2023-11-14T22:13:20.000001+00:00"},
      {123456789ns, "2023-11-14T22:13:20.123456789+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heartbeat_time(base + std::chrono::duration_cast<system_clock::duration>(c.frac)), c.text);
}

}  // namespace
