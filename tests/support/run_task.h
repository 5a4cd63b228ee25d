#pragma once
// Runs a coroutine on the shared runtime to its end from a test's plain thread.
#include <asio.hpp>

#include <chrono>
#include <optional>

#include "platform/runtime.h"

namespace zembra::test {

template <class T>
T run_task(asio::awaitable<T> task) {
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

// The same with a time limit: nullopt when the task was abandoned at `limit`.
template <class T>
std::optional<T> run_task_for(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto& rt = platform::shared_runtime();
  return asio::co_spawn(rt.executor(), rt.with_timeout(std::move(task), limit), asio::use_future).get();
}

}  // namespace zembra::test
