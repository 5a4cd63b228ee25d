/*
 * Exercises a registry keyed by type, an event sink that keeps what is emitted, and a clock driven
 * by hand. Each test builds its own object, so no state passes between them. The sink is the one
 * used from two threads: a waiter blocks until the nth event of a name has arrived or the time is
 * up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/state.h"

using namespace zembra::platform;

namespace {
struct SetupStatusLike {
  std::string phase = "preparing";
};
struct NeverManaged {};
}  // namespace

TEST(StateRegistry, RegisterOnceAndLookUpByType) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_get<SetupStatusLike>(), nullptr);
  ASSERT_TRUE(reg.manage(std::make_shared<SetupStatusLike>()));
  EXPECT_FALSE(reg.manage(std::make_shared<SetupStatusLike>(SetupStatusLike{"other"})));  // first one stays
  EXPECT_EQ(reg.get<SetupStatusLike>().phase, "preparing");
  // get hands out the managed object itself, so this write must show through get_shared as well.
  reg.get<SetupStatusLike>().phase = "ready";
  EXPECT_EQ(reg.get_shared<SetupStatusLike>()->phase, "ready");
  EXPECT_EQ(reg.try_get<int>(), nullptr);
}

TEST(StateRegistryDeathTest, UnregisteredTypeIsFatalWithItsName) {
  // The threadsafe style runs the test binary afresh for the dying child, so threads of the parent
  // cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry reg;
  EXPECT_DEATH(reg.get<NeverManaged>(), R"(state\(\) called before manage\(\) for \(anonymous namespace\)::NeverManaged)");
}

TEST(RecordingEventSink, KeepsOrderTargetAndWaitsAcrossThreads) {
  RecordingEventSink sink;
  sink.emit("chat-token", {{"t", "a"}});
  sink.emit_all("setup-status", {{"phase", "ready"}});
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink.emit("chat-token", {{"t", "b"}});
  });
  // The 2 asks for the second "chat-token"; the first is already stored and must not satisfy the
  // wait.
  auto second = sink.wait_for("chat-token", std::chrono::seconds(5), 2);
  // Joined before the ASSERT, whose early return would destroy a joinable thread and terminate the
  // process.
  late.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["t"], "b");
  EXPECT_FALSE(sink.wait_for("chat-complete", std::chrono::milliseconds(10)));
  auto all = sink.events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].to_all);
  EXPECT_TRUE(all[1].to_all);
  EXPECT_EQ(sink.count("chat-token"), 2u);
  EXPECT_EQ(sink.payloads("setup-status")[0]["phase"], "ready");
}

TEST(ManualClock, SleepAdvancesBothClocksAndIsRecorded) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto s0 = clock.steady_now();
  clock.sleep_for(std::chrono::minutes(10));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(601));
  EXPECT_EQ(clock.steady_now() - s0, std::chrono::seconds(601));
  // advance moves time without counting as a sleep: 600 s + 1 s passed, one entry recorded.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::minutes(10));
}
