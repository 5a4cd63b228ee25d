// Background threads and the orderly end: stop() wakes sleepers and refuses new work, join() waits for
// the threads and names the ones that would not end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/background.h"

namespace zembra::platform {
namespace {

using namespace std::chrono_literals;

TEST(Background, StopWakesSleepersAndJoinWaitsForEveryThread) {
  Background bg;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bg.spawn("sleeper", [&] {
      while (bg.sleep_for(1h)) {
      }
      ++ended;
    }));
  }
  ASSERT_TRUE(bg.spawn("short", [&] { ++ended; }));
  for (int i = 0; i < 500 && bg.running() > 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bg.running(), 3u);

  const auto start = std::chrono::steady_clock::now();
  bg.stop();
  EXPECT_TRUE(bg.stopping());
  EXPECT_TRUE(bg.join(10s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(bg.running(), 0u);

  // After the end began: sleeps return at once and nothing new starts.
  EXPECT_FALSE(bg.sleep_for(1h));
  EXPECT_FALSE(bg.spawn("late", [&] { ++ended; }));
  EXPECT_EQ(ended.load(), 4);
}

TEST(Background, JoinNamesTheThreadsStillRunningAtTheLimit) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  Background bg;
  ASSERT_TRUE(bg.spawn("stubborn worker", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);  // checks nothing of the end
  }));
  ASSERT_TRUE(bg.spawn("polite worker", [&bg] {
    while (bg.sleep_for(1h)) {
    }
  }));
  bg.stop();
  EXPECT_EQ(bg.join(100ms), std::vector<std::string>{"stubborn worker"});
  release->store(true);
  for (int i = 0; i < 2000 && bg.running() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bg.running(), 0u);
}

TEST(Background, AnExceptionEndsOnlyItsThread) {
  Background bg;
  ASSERT_TRUE(bg.spawn("thrower", [] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(bg.spawn("next", [&] { ran = true; }));
  bg.stop();
  EXPECT_TRUE(bg.join(10s).empty());
  EXPECT_TRUE(ran.load());
}

TEST(Background, StopHooksRunOnceAndALateHookRunsAtOnce) {
  Background bg;
  int early = 0, late = 0;
  bg.on_stop([&] { ++early; });
  EXPECT_EQ(early, 0);
  bg.stop();
  bg.stop();
  EXPECT_EQ(early, 1);
  bg.on_stop([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace zembra::platform
