#pragma once
// The follow-up rewrite of a chat turn: one non-streamed request to the local llama-server
// (LLAMA_SERVER_HOST) that turns a short or referring question into a standalone one.
#include "platform/http.h"
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.h"

namespace zembra::query {

// {"messages":[system: the rewrite prompt, user: the contextualize prompt],"temperature":0.0,
//  "max_tokens":32,"cache_prompt":true,"stream":false}
std::string rewrite_request_body(std::string_view contextualize_prompt);

// The first choice's message content ("" when missing), or nothing after a WARN line: transport error,
// time-out (the whole exchange within `limit`), status outside 2xx, body not JSON, cancelled. Blocking.
std::optional<std::string> request_rewrite(std::string_view contextualize_prompt, std::chrono::milliseconds limit,
                                           const platform::http::CancelToken* cancel = nullptr);

// The standalone question: the accepted rewrite, else the fallback (the last user message's first 200
// characters, a blank and the query); logs "[contextualize] {query} → {standalone}".
asio::awaitable<std::string> contextualize(std::string query, std::vector<pipeline::HistoryMessage> history,
                                           std::chrono::milliseconds limit);

}  // namespace zembra::query
