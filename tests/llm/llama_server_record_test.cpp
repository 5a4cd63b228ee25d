// The running-server record as other code reads it: nothing before the first launch, and a reading that
// queues behind a launch in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/llama_server.h"
#include "util/fifo_mutex.h"

namespace mm = zembra::llm::model_manager;
using namespace std::chrono_literals;

TEST(LlamaServerRecord, NoLaunchYetGivesNothingAtOnceAndCreatesNoRecord) {
  // ctest runs every test in a process of its own; run alone, an earlier test may have created it.
  if (mm::existing_server_record() != nullptr)
    GTEST_SKIP() << "record created by an earlier test in this process";
  // Nothing to wait for: the reading returns (it would block on a record's lock, and there is none).
  auto reading = std::async(std::launch::async, [] { return mm::running_ctx_size(); });
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the reading waited for a launch";
  EXPECT_EQ(reading.get(), std::nullopt);
  EXPECT_EQ(mm::existing_server_record(), nullptr);
}

TEST(LlamaServerRecord, ReadingWaitsForALaunchInProgressAndSeesItsResult) {
  mm::ServerRecord& record = mm::server_record();
  EXPECT_EQ(mm::existing_server_record(), &record);
  std::unique_lock launch(record.lock);  // a launch holds the lock
  record.running.reset();

  auto reading = std::async(std::launch::async, [] { return mm::running_ctx_size(); });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  record.running = mm::RunningServer{"qwen2.5:3b", 16384};
  launch.unlock();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get(), 16384u);

  // An empty record (a failed launch) reads as nothing.
  {
    std::lock_guard g(record.lock);
    record.running.reset();
  }
  EXPECT_EQ(mm::running_ctx_size(), std::nullopt);
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  zembra::util::FifoMutex mu;
  std::vector<int> order;
  std::mutex order_mu;
  mu.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard g(mu);
      std::lock_guard o(order_mu);
      order.push_back(i);
    });
    // Waiter i takes its place in the queue before the next one arrives.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mu.queued() < static_cast<std::uint64_t>(i) + 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(mu.queued(), static_cast<std::uint64_t>(i) + 2);
  }
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}
