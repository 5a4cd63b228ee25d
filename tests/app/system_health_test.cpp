// System health grading and the start-up hardware check.
#include "app/system_health.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/stub_server.h"

using zembra::llm::watchdog::GpuTier;
using zembra::llm::watchdog::profile_for_vram;
namespace si = zembra::platform::sysinfo;

// Checks three things: the grading of two load percentages, the JSON record the sampler builds
// from two CPU readings and one memory reading, and the start-up check that emits one
// hardware-warning event or stays silent. Lambdas and a manual clock stand in for the machine, so
// expected values are exact; the real sampler and the default URL probe are each exercised once
// their faked or local setup is in place. Hardware cases pass a recording sink and a set of inputs
// to check_hardware_at_startup, then read the sink.
TEST(SystemHealth, GradeBoundaries) {
  // Both limits are strict and the worse of the two values decides: 70.0 is still NOMINAL and
  // 70.01 is WARNING, while 90.0 is still WARNING and 90.5 is CRITICAL.
  const struct {
    float cpu, ram;
    const char* want;
  } cases[] = {
      {70.0f, 50.0f, "NOMINAL"},   {70.01f, 0.0f, "WARNING"}, {0.0f, 70.5f, "WARNING"},
      {90.0f, 90.0f, "WARNING"},   {0.0f, 90.5f, "CRITICAL"}, {95.0f, 10.0f, "CRITICAL"},
      {0.0f, 0.0f, "NOMINAL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zembra::main::grade_system_health(c.cpu, c.ram), c.want) << c.cpu << "/" << c.ram;
}

TEST(SystemHealth, SamplesOverTwoHundredMillisecondsAndWritesTheRecord) {
  zembra::platform::ManualClock clock;
  int calls = 0;
  zembra::main::HealthSampler s;
  // Load comes from the difference between the readings: 50 out of 100, so 50.0. The second
  // reading alone would give 150 / 1100.
  s.cpu_times = [&]() -> zembra::Result<si::CpuTimes> {
    return ++calls == 1 ? si::CpuTimes{100, 1000} : si::CpuTimes{150, 1100};  // half busy
  };
  s.memory = []() -> zembra::Result<si::Memory> { return si::Memory{1000, 95}; };  // 90.5 % used
  s.clock = &clock;
  const auto start = clock.steady_now();
  auto text = zembra::main::get_system_health(s);
  ASSERT_TRUE(text.has_value());
  // Manual time moves only when told to, so this elapsed time is the sampler's own pause between
  // its two CPU readings.
  EXPECT_EQ(clock.steady_now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(*text, R"({"cpu_usage":50.0,"ram_usage":90.5,"status":"CRITICAL"})");
  // The real sampler answers too, from /proc.
  EXPECT_TRUE(zembra::main::get_system_health().has_value());
}

namespace {
struct Check {
  zembra::platform::RecordingEventSink events;
  zembra::main::HardwareCheckInputs in;
  Check(std::uint64_t free, bool model, uint64_t vram) {
    // The lambdas capture by value, because they run after the constructor's parameters are gone.
    in.free_bytes = [free] { return free; };
    in.url_answers = [model](const std::string&) { return model; };
    in.profile = [vram] { return profile_for_vram(vram); };
    in.model_server_base = [] { return std::string("http://127.0.0.1:1"); };
  }
};
}  // namespace

TEST(HardwareCheck, WarnsOnlyWhenTheMachineFallsShort) {
  const std::uint64_t min = zembra::main::kFreeSpaceMinimum;
  const struct {
    std::uint64_t free;
    bool model;
    std::uint64_t vram;
    bool warned, under_spec;
  } cases[] = {
      {min + 1, true, 8192, false, false},  // all in order: nothing
      {min, true, 8192, true, true},        // exactly 4 GiB is not enough
      {min + 1, false, 8192, true, false},  // a missing model server alone does not make the machine fall short
      {min * 10, true, 0, true, true},      // tier None
  };
  for (const auto& c : cases) {
    Check k(c.free, c.model, c.vram);
    zembra::main::check_hardware_at_startup(k.events, k.in);
    ASSERT_EQ(k.events.count("hardware-warning"), c.warned ? 1u : 0u);
    // A quiet case has recorded no such event, so there is nothing for front() to return.
    if (!c.warned) continue;
    auto e = k.events.events().front();
    EXPECT_TRUE(e.to_all);
    EXPECT_EQ(e.payload["under_spec"], c.under_spec);
    EXPECT_EQ(e.payload["free_bytes"], c.free);
    EXPECT_EQ(e.payload["bootstrap_model_ready"], c.model);
  }
  Check k(min, false, 0);
  zembra::main::check_hardware_at_startup(k.events, k.in);
  EXPECT_EQ(k.events.events().front().payload.dump(),
            R"({"bootstrap_model_ready":false,"disk_space_ok":false,"free_bytes":4294967296,"gpu_tier":"None",)"
            R"("under_spec":true,"vram_mb":0})");
}

TEST(HardwareCheck, ModelServerProbeUsesTheBaseAsGivenAndNeedsA2xx) {
  zembra::test::StubServer server;
  server.on("GET", "/api/tags", {.status = 200, .body = R"({"models":[]})"});
  auto in = zembra::main::default_hardware_check_inputs();
  EXPECT_TRUE(in.url_answers(server.url() + "/api/tags"));
  EXPECT_FALSE(in.url_answers(server.url() + "/api/other"));  // 404
  EXPECT_FALSE(in.url_answers("http://127.0.0.1:1/api/tags"));

  zembra::platform::RecordingEventSink events;
  // Space and GPU profile are fixed so that the outcome does not depend on the host; the default
  // URL probe stays in use.
  in.free_bytes = [] { return zembra::main::kFreeSpaceMinimum * 2; };
  in.profile = [] { return profile_for_vram(8192); };
  in.model_server_base = [&] { return server.url() + "/"; };  // trailing slash: the probe has two
  zembra::main::check_hardware_at_startup(events, in);
  // The base ends in a slash and "/api/tags" is appended unchanged, giving "//api/tags". No reply
  // is registered for that path; the test needs just the request's arrival.
  ASSERT_TRUE(server.wait_for("//api/tags", std::chrono::seconds(2)).has_value());
}
