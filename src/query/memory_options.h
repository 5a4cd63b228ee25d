#pragma once
// The limits and the abort switch of the session-memory task (summary, facts, recall): production values
// by default; tests shorten them.
#include <chrono>

#include "platform/http.h"

namespace zembra::query {

struct MemoryOptions {
  // Set when the task is aborted: a running request ends within ~50 ms and nothing is written afterwards.
  const platform::http::CancelToken* cancel = nullptr;
  std::chrono::milliseconds summary_timeout{60'000};        // the summariser's whole exchange
  std::chrono::milliseconds embed_timeout{5'000};           // each embedding request
  std::chrono::milliseconds facts_headers_timeout{30'000};  // the fact extractor's status and headers
  std::chrono::milliseconds facts_body_timeout{30'000};     // then its body
  bool aborted() const { return cancel != nullptr && cancel->cancelled(); }
};

}  // namespace zembra::query
