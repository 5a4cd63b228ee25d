#pragma once
// The shared asynchronous runtime: Asio with C++20 coroutines (asio::awaitable) on a few IO threads,
// plus a pool of blocking worker threads for CPU-heavy or blocking calls (files, HTTP, extraction).
//
//   auto& rt = zembra::platform::shared_runtime();
//   rt.spawn([&]() -> asio::awaitable<void> {
//     co_await rt.sleep(std::chrono::seconds(60));                 // honours the Clock seam
//     int n = co_await rt.run_blocking([] { return heavy(); });    // off the IO threads
//     auto r = co_await rt.with_timeout(fetch(), std::chrono::seconds(8));  // nullopt on time-out
//   });
//
// Detached tasks run until they end or the runtime shuts down; an exception that escapes one is logged
// (module "runtime") and ends only that task. Spans of the logger are per thread and do not follow a
// task across a suspension.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace zembra::platform {

// A channel between tasks (safe across the IO threads):
//   Channel<int> ch(rt.executor(), 16);
//   co_await ch.async_send(asio::error_code{}, 5, asio::use_awaitable);
//   int v = co_await ch.async_receive(asio::use_awaitable);
// ch.close() makes receivers fail with asio::experimental::channel_errc::channel_closed at once, and
// values still buffered are lost: to end a stream cleanly, send an end marker (e.g. Channel<std::optional<T>>
// with nullopt last) and close only to abandon it.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

struct RuntimeOptions {
  unsigned io_threads = 2;
  unsigned blocking_threads = 4;
  Clock* clock = nullptr;  // nullptr: the real clock
};

// The body that run_blocking hands to the blocking pool.
template <class F, class R>
struct BlockingCall {
  F f;
  asio::awaitable<R> operator()() {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  }
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  Clock& clock() { return *clock_; }

  // Starts a task and drops its handle. `task` is an asio::awaitable<void> or a callable returning one
  // (prefer the callable: captured state then lives in the coroutine frame).
  template <class Task>
  void spawn(Task&& task) {
    if constexpr (std::is_invocable_v<Task>) {
      asio::co_spawn(io_, std::forward<Task>(task), [](std::exception_ptr e) { report(e); });
    } else {
      asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) { report(e); });
    }
  }

  // Runs a plain function on the blocking pool; the awaiting task resumes on the IO threads with its
  // result (an exception it throws is rethrown to the awaiter).
  template <class F>
  auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    // Not a coroutine itself, and the work is carried by a plain struct rather than a lambda coroutine:
    // g++ 12 destroys by-value coroutine parameters and lambda-coroutine captures twice in this pattern.
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(blocking_.get_executor(), BlockingCall<F, R>{std::move(f)}, asio::use_awaitable);
  }

  // Sleeps without holding a thread. With a test clock the clock is advanced at once instead.
  asio::awaitable<void> sleep(Clock::Duration d);

  // Awaits `op` for at most `limit`; on time-out `op` is cancelled at its waiting point (timers,
  // channels, sockets) and nullopt comes back. For awaitable<void>, true means it completed.
  // Work inside run_blocking has no waiting point: it is not cut short, so the time-out only returns
  // once it ends. Give blocking work its own limit (HTTP: Request::timeout or a CancelToken).
  template <class T>
  asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
  asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::Duration limit);

  // Stops the IO threads (pending tasks are destroyed at their waiting points) and the blocking pool,
  // after running work finishes. Idempotent; must not be called from one of the runtime's threads.
  void shutdown();

 private:
  static void report(std::exception_ptr e);

  Clock* clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The program's one runtime, created on first use with the default options.
Runtime& shared_runtime();

// A first-come-first-served mutex for tasks: waiting for it suspends the task, not the thread.
//   auto guard = co_await mutex.lock();   // unlocked when `guard` goes
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(asio::error_code{}, 0, asio::use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(asio::error_code{}, 0)) return std::nullopt;
    return Guard(this);
  }

 private:
  void release() {
    slot_.try_receive([](asio::error_code, int) {});
  }
  // A one-place channel used as a semaphore: a sender waits while it is full (FIFO).
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

}  // namespace zembra::platform
