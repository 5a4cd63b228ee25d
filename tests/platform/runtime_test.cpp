/*
 * Checks the coroutine runtime: its sleeps, blocking pool, time-outs, channels, asynchronous lock
 * and shutdown. Tasks are spawned onto IO threads and hand their results to the test thread
 * through promises, which the test waits on with a limit. Sleeps follow the clock given to the
 * runtime, so hours can pass at once under a manual clock. Destroying the runtime has to end tasks
 * that are still waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "platform/log.h"
#include "platform/runtime.h"

using namespace zembra::platform;
using namespace std::chrono_literals;

namespace {

template <class T>
T get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(Runtime, SleepWithTestClockRunsLongLoopsAtOnce) {
  // Declared before the runtime, which keeps a pointer to it, so that the clock is destroyed after
  // it.
  ManualClock clock;
  Runtime rt({.clock = &clock});
  std::promise<int> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    int n = 0;
    for (; n < 500; ++n) co_await rt.sleep(60s);  // 500 minutes of pulses
    done.set_value(n);
  });
  EXPECT_EQ(get(fut), 500);
  EXPECT_EQ(clock.sleeps().size(), 500u);
  // Each sleep moves the manual clock forward by its full length: 500 x 60 s = 30,000 s, or 500
  // minutes, with no real waiting.
  EXPECT_EQ(clock.steady_now().time_since_epoch(), 500min);
}

TEST(Runtime, BlockingPoolRunsOffTheIoThreadsAndReturnsResults) {
  // With a single IO thread, comparing thread ids is enough to show both that the work left that
  // thread and that the task came back to it.
  Runtime rt({.io_threads = 1, .blocking_threads = 2});
  std::promise<std::tuple<bool, int, std::string>> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    auto [other_thread, value] = co_await rt.run_blocking([&] {
      return std::pair{std::this_thread::get_id() != io_thread, 41 + 1};
    });
    std::string error;
    try {
      // An exception thrown on the pool travels back and is rethrown at the co_await, so the task
      // can catch it like a local one.
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await rt.run_blocking([] {});  // void works too
    done.set_value({other_thread && std::this_thread::get_id() == io_thread, value, error});
  });
  auto [ok, value, error] = get(fut);
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(error, "boom");
}

TEST(Runtime, TimeOutCancelsAtTheWaitingPoint) {
  Runtime rt;
  std::promise<std::tuple<std::optional<int>, std::optional<int>, bool, bool>> done;
  auto fut = done.get_future();
  std::atomic<bool> resumed_after_cancel{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto slow = [&]() -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      co_await t.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
      resumed_after_cancel = true;
      co_return 1;
    };
    auto fast = [&]() -> asio::awaitable<int> { co_return 7; };
    const auto t0 = std::chrono::steady_clock::now();
    // The timer needs 30 s, so the 50 ms limit wins and the result is empty. A task that finishes
    // in time gives its value, and one without a value gives true.
    auto a = co_await rt.with_timeout(slow(), 50ms);
    auto b = co_await rt.with_timeout(fast(), 5s);
    bool void_done = co_await rt.with_timeout(rt.sleep(1ms), 5s);
    done.set_value({a, b, void_done, std::chrono::steady_clock::now() - t0 < 5s});
  });
  auto [a, b, void_done, quick] = get(fut);
  EXPECT_FALSE(a);
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(void_done);
  EXPECT_TRUE(quick);
  // The flag is set only after the 30 s wait ends normally, so false shows that the task was
  // unwound at its wait and did not run on.
  EXPECT_FALSE(resumed_after_cancel);
}

TEST(Runtime, ChannelsCarryEveryValueInOrderAndCloseEndsReceivers) {
  Runtime rt;
  // The optional lets an empty value act as the end marker within the stream, so the receiver
  // stops only after taking everything sent before it.
  Channel<std::optional<int>> ch(rt.executor(), 2);  // smaller than the stream: the sender waits
  std::promise<std::vector<int>> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await ch.async_receive(asio::use_awaitable);
      if (!v) break;  // end marker
      got.push_back(*v);
    }
    done.set_value(got);
  });
  rt.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) co_await ch.async_send(asio::error_code{}, i, asio::use_awaitable);
    co_await ch.async_send(asio::error_code{}, std::nullopt, asio::use_awaitable);
  });
  EXPECT_EQ(get(fut), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // A receiver waiting on an abandoned channel is released with an error.
  Channel<int> idle(rt.executor(), 1);
  std::promise<bool> released;
  auto rel = released.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    // as_tuple returns the error as a value, where a plain await would throw it out of the task.
    auto [ec, v] = co_await idle.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    released.set_value(ec == asio::experimental::channel_errc::channel_closed);
  });
  // Gives the receiver time to start waiting, so that close has to release a waiter.
  std::this_thread::sleep_for(10ms);
  idle.close();
  EXPECT_TRUE(get(rel));
}

TEST(Runtime, AsyncMutexServesWaitersInArrivalOrder) {
  // One IO thread: a spawned task runs until it waits on the lock before the next one starts.
  Runtime rt({.io_threads = 1});
  AsyncMutex mutex(rt.executor());
  std::vector<int> order;
  std::promise<void> all;
  constexpr int kTasks = 20;
  // The test holds the lock itself while the tasks queue up, so none of them gets it before all
  // have arrived.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<int> queued{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i]() -> asio::awaitable<void> {
      ++queued;
      auto g = co_await mutex.lock();
      order.push_back(i);
      // Suspending while the lock is held lets the other tasks run on the single thread, so the
      // lock and not the thread has to keep them out.
      co_await rt.sleep(1ms);
      g.unlock();  // before the signal: the test body (and the mutex) may end at once after it
      // The last task to arrive is served last, so its signal means that all twenty have recorded
      // their number.
      if (i == kTasks - 1) all.set_value();
    });
    while (queued.load() <= i) std::this_thread::sleep_for(100us);
  }
  holder->unlock();
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(Runtime, AsyncMutexIsExclusiveAcrossIoThreads) {
  Runtime rt({.io_threads = 4, .blocking_threads = 4});
  AsyncMutex mutex(rt.executor());
  std::atomic<int> inside{0}, max_inside{0}, finished{0};
  std::promise<void> all;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
      // this task's value is stored or another has stored one at least as large.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      // The task may resume on another IO thread while it holds the lock, so ownership cannot be
      // tied to a thread as it is with std::mutex.
      co_await rt.run_blocking([] { std::this_thread::sleep_for(200us); });  // hop threads inside
      --inside;
      g.unlock();
      // Each increment yields a different number, so exactly one task sees 40 and the promise is
      // set once.
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(Runtime, FailingTaskIsLoggedAndShutdownEndsWaitingTasks) {
  // Declared before the runtime so that it still collects records while the runtime shuts down.
  zembra::log::Capture capture;
  auto owner = std::make_unique<Runtime>();
  // The tasks use the runtime itself, never the owning pointer: reset() empties the pointer before the
  // runtime's end, while a task that was just spawned may still start.
  Runtime* rt = owner.get();
  std::promise<void> failed;
  rt->spawn([&]() -> asio::awaitable<void> {
    co_await rt->sleep(1ms);
    failed.set_value();
    throw std::runtime_error("task broke");
  });
  ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
  std::promise<int> still_running;
  // A task spawned after the failure still runs, so one broken task does not bring the runtime
  // down.
  rt->spawn([&]() -> asio::awaitable<void> { still_running.set_value(1); co_return; });
  EXPECT_EQ(still_running.get_future().get(), 1);
  // These sleeps use the real clock and would last an hour, so the reset below must cancel them
  // and not wait for them.
  for (int i = 0; i < 5; ++i) rt->spawn([&]() -> asio::awaitable<void> { co_await rt->sleep(1h); });
  const auto t0 = std::chrono::steady_clock::now();
  owner.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Checked after the runtime is gone, because the promise is set before the throw and the record
  // may be written later than that.
  EXPECT_TRUE(capture.contains("[runtime] task ended with an exception: task broke"));
}
