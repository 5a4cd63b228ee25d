/*
 * Runs coroutine tasks on a few threads that share one io_context and keeps blocking calls on a
 * separate pool. The constructor starts the threads, and the work guard keeps them running while
 * no task is pending. shutdown() drops the guard, stops the context and joins both sets of
 * threads, and the destructor relies on it.
 */
#include "platform/runtime.h"

#include <pthread.h>

#include <string>

#include "platform/log.h"

namespace zembra::platform {

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock != nullptr ? options.clock : &real_clock()),
      io_(static_cast<int>(std::max(1u, options.io_threads))),
      work_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, options.blocking_threads)) {
  // The same max(1, n) is used here as for the context and the pool, so an option of 0 still gives
  // one thread.
  for (unsigned i = 0; i < std::max(1u, options.io_threads); ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "zembra-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
  for (unsigned i = 0; i < std::max(1u, options.blocking_threads); ++i)
    asio::post(blocking_, [] { pthread_setname_np(pthread_self(), "zembra-blocking"); });
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

asio::awaitable<void> Runtime::sleep(Clock::Duration d) {
  if (clock_ != &real_clock()) {
    clock_->sleep_for(d);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // still a yield point
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Races the operation against a steady timer, so the limit is real time even with a test clock.
// Index 0 means the operation finished first.
asio::awaitable<bool> Runtime::with_timeout(asio::awaitable<void> op, Clock::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // Dropping the guard alone would let the threads run until no task is left; stop() makes run()
  // return without waiting for sleeping tasks.
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
}

void Runtime::report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("runtime", "[runtime] task ended with an exception: {}", ex.what());
  } catch (...) {
    log::error("runtime", "[runtime] task ended with an unknown exception");
  }
}

Runtime& shared_runtime() {
  // Never destroyed: detached tasks may still run while static objects are torn down at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace zembra::platform
