#pragma once
// Runs the service's coroutines to their end from a test's plain thread.
#include <string>

#include "embed/onnx_embed.h"
#include "support/run_task.h"

template <class T>
T run_now(asio::awaitable<T> task) {
  return zembra::test::run_task(std::move(task));
}

inline zembra::Result<std::vector<float>> embed_now(std::string text) {
  return run_now(zembra::onnx_embed::embed(std::move(text)));
}
