#pragma once
// Blocking request work on threads of their own (not the runtime's blocking pool, whose few threads
// would queue a fan-out, and whose work a time-out cannot cut short), awaited by a task. Each job gets a
// cancel token; the token is cancelled when the awaiting task stops waiting for any reason (return,
// exception, abandonment), so an abandoned job's request ends within ~50 ms.
//
//   auto r = co_await own_thread::run<Result<http::Response>>(rt.executor(), [req](const http::CancelToken& t) {
//     return http::send(req, &t);
//   });
//   // several at once: make_group, start_job per job, receive from group->done; CancelOnExit guards them
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "platform/http.h"

namespace zembra::platform::own_thread {

// Jobs still running (cancelled ones end within ~50 ms).
std::atomic<int>& in_flight_counter();
inline int in_flight() { return in_flight_counter().load(); }

// A job's outcome: its value, or the exception it ended with (an abnormal end).
template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

template <class T>
struct JobGroup {
  using Message = std::pair<std::size_t, Outcome<T>>;
  explicit JobGroup(const asio::any_io_executor& ex, std::size_t capacity) : done(ex, capacity) {}
  std::vector<std::unique_ptr<platform::http::CancelToken>> tokens;
  asio::experimental::concurrent_channel<void(asio::error_code, Message)> done;
  void cancel_all() {
    for (auto& t : tokens) t->cancel();
  }
};

// Starts `fn(token)` on a new thread as job `index` of the group; its outcome is sent to group->done.
template <class T, class F>
void start_job(const std::shared_ptr<JobGroup<T>>& group, std::size_t index, F fn) {
  auto* token = group->tokens.at(index).get();
  in_flight_counter().fetch_add(1);
  try {
    std::thread([group, index, token, fn = std::move(fn)]() mutable {
      Outcome<T> out = std::exception_ptr{};
      try {
        out = Outcome<T>(std::in_place_index<0>, fn(*token));
      } catch (...) {
        out = std::current_exception();
      }
      in_flight_counter().fetch_sub(1);  // the request has ended before its outcome is reported
      group->done.try_send(asio::error_code{}, typename JobGroup<T>::Message{index, std::move(out)});
    }).detach();
  } catch (...) {
    in_flight_counter().fetch_sub(1);
    group->done.try_send(asio::error_code{}, typename JobGroup<T>::Message{index, std::current_exception()});
  }
}

// Cancels every job of the group when the awaiting frame goes (return, exception or abandonment).
template <class T>
struct CancelOnExit {
  std::shared_ptr<JobGroup<T>> group;
  ~CancelOnExit() {
    if (group) group->cancel_all();
  }
};

template <class T>
std::shared_ptr<JobGroup<T>> make_group(const asio::any_io_executor& ex, std::size_t n) {
  auto g = std::make_shared<JobGroup<T>>(ex, n);
  for (std::size_t i = 0; i < n; ++i) g->tokens.push_back(std::make_unique<platform::http::CancelToken>());
  return g;
}

// Awaits the one job of a group (the body that run() spawns).
template <class T>
struct AwaitOne {
  std::shared_ptr<JobGroup<T>> group;
  asio::awaitable<T> operator()() {
    CancelOnExit<T> guard{group};
    auto msg = co_await group->done.async_receive(asio::use_awaitable);
    if (msg.second.index() == 1) std::rethrow_exception(std::get<1>(msg.second));
    co_return std::move(std::get<0>(msg.second));
  }
};

// One job, started at once and awaited: its value, or its exception rethrown. Not a coroutine itself,
// and the awaiting body is a plain struct: g++ 12 destroys by-value coroutine parameters twice when the
// call stands inside a co_await (see platform/runtime.h). Cancelling the awaiting task cancels the job.
template <class T, class F>
asio::awaitable<T> run(const asio::any_io_executor& ex, F fn) {
  auto group = make_group<T>(ex, 1);
  start_job<T>(group, 0, std::move(fn));
  return asio::co_spawn(ex, AwaitOne<T>{std::move(group)}, asio::use_awaitable);
}

}  // namespace zembra::platform::own_thread
