#pragma once
// Runs the service's coroutines to their end from a test's plain thread.
#include <string>

#include "embed/onnx_embed.h"
#include "platform/runtime.h"

template <class T>
T run_now(asio::awaitable<T> task) {
  return asio::co_spawn(zembra::platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

inline zembra::Result<std::vector<float>> embed_now(std::string text) {
  return run_now(zembra::onnx_embed::embed(std::move(text)));
}
