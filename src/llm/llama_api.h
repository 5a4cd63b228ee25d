#pragma once
// The three llama-server operations the runtime uses: GET /health, POST /v1/chat/completions (streamed
// answers and the non-streamed prompt-cache warm-up) and GET /slots. `base` is a base URL such as
// config::llama_server_url(); paths are appended as they are (no "/" is added or removed).
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "util/result.h"

namespace zembra::llm::llama_api {

std::string chat_completions_url(std::string_view base);  // "{base}/v1/chat/completions"
std::string health_url(std::string_view base);            // "{base}/health"
std::string slots_url(std::string_view base);             // "{base}/slots"

// [{"role":"system","content":system_prompt}, ...messages] (the system message is always first).
nlohmann::ordered_json with_system_message(std::string_view system_prompt,
                                           const std::vector<nlohmann::json>& messages);

// The streamed answer request: "messages", "stream" true, "max_tokens", "cache_prompt" true and
// "temperature" only when given; no "model" (the server answers with the model it loaded).
nlohmann::ordered_json stream_request_body(std::string_view system_prompt,
                                           const std::vector<nlohmann::json>& messages,
                                           std::optional<double> temperature, uint32_t max_tokens);

// The warm-up request: "messages", "temperature" 0, "max_tokens" 1, "cache_prompt" true, "stream" false.
nlohmann::ordered_json warm_up_body(const nlohmann::ordered_json& messages);

// A non-streamed request of one system and one user message. Its body holds "messages" [system, user],
// "stream" false and the members of `settings` ("max_tokens", "temperature", ...), keys in sorted order.
struct OneShotChat {
  std::string_view system_prompt;
  std::string user_message;
  nlohmann::json settings = nlohmann::json::object();
  std::chrono::milliseconds timeout{0};          // the whole exchange
  std::chrono::milliseconds headers_timeout{0};  // until the reply's head is in; 0 = none
};

// POST the request as JSON (text that is not valid UTF-8 replaced) to {base}/v1/chat/completions: the reply
// (any status) or the client's error. `cancel`, when given, ends a running request.
Result<platform::http::Response> send_one_shot(std::string_view base, const OneShotChat& chat,
                                               const platform::http::CancelToken* cancel = nullptr);

// choices[0].message.content of a non-streamed reply; "" when the reply has no such text.
std::string first_choice_content(const nlohmann::json& reply);

// GET /health within `timeout`: true for a 2xx status (the body is not read); false otherwise or on no reply.
bool is_healthy(std::string_view base, std::chrono::milliseconds timeout);

// POST the warm-up request within `timeout`: the reply (its body unread by callers) or the client's error.
Result<platform::http::Response> send_warm_up(std::string_view base, const nlohmann::ordered_json& messages,
                                              std::chrono::milliseconds timeout);

// POST the warm-up request within `timeout`: true for a 2xx status.
bool warm_up(std::string_view base, const nlohmann::ordered_json& messages,
             std::chrono::milliseconds timeout);

// GET /slots within `timeout` and count the slots whose "is_processing" is true, whatever the status:
// the count in decimal, or "?" when there is no reply or the body is not a JSON array.
std::string busy_slots(std::string_view base, std::chrono::milliseconds timeout);
std::string count_busy_slots(std::string_view slots_body);

}  // namespace zembra::llm::llama_api
