#pragma once
// Chat answers: streamed from the local llama-server, or taken whole from a configured cloud chat API.
// Calls block for the whole answer (retry pauses included): run them on a thread of their own
// (platform/own_thread.h), never on the runtime's blocking pool, whose few threads every command shares.
// Several may run at once. A cancelled token ends a running request within ~50 ms and the retries.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/app_handle.h"
#include "llm/settings.h"
#include "platform/http.h"
#include "util/result.h"

namespace zembra::llm::inference {

// `app` gives the window "main" (looked up once per answer; no events without it) and the clock of the
// start-up waits.

// One streaming request to config::llama_server_url() + "/v1/chat/completions". Every non-empty content
// piece goes to the window as `chat-token` {"q": session_id, "t": piece} as it arrives; the whole answer is
// returned. Connection failures are retried (5 attempts, 3 s apart, one `model-loading` event).
// Errors: "OLLAMA_UNREACHABLE: ...", "OLLAMA_ERROR <status>: <body>", "STREAM_ERR: ...",
// "OLLAMA_EMPTY: No content in response.".
Result<std::string> stream_local_completion(const AppHandle& app, std::string_view session_id,
                                            std::string_view system_prompt,
                                            const std::vector<nlohmann::json>& messages,
                                            std::optional<double> temperature, uint32_t max_tokens,
                                            const platform::http::CancelToken* cancel = nullptr);

// The one entry for a chat answer. Reads `chat_provider` afresh: "claude" asks the Anthropic Messages API,
// "openai_compat" an OpenAI-compatible service (one `chat-token` with the whole trimmed answer); anything
// else streams from the local llama-server. `model` is only the default model of the OpenAI-compatible
// route; `max_tokens` only applies locally. Cloud errors: "CLOUD_UNREACHABLE: ...", "CLOUD_ERROR <status>:
// <body>", "CLOUD_PARSE: ...", "CLOUD_EMPTY: no content in response"; the API key never appears in them.
Result<std::string> chat_completion(const AppHandle& app, const SettingsReader& settings,
                                    std::string_view session_id, std::string_view model,
                                    std::string_view system_prompt,
                                    const std::vector<nlohmann::json>& messages,
                                    std::optional<double> temperature, uint32_t max_tokens,
                                    const platform::http::CancelToken* cancel = nullptr);

// Settings of the cloud routes and their defaults.
inline constexpr const char* kDefaultOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kAnthropicBaseUrlKey = "anthropic_api_base_url";
inline constexpr const char* kDefaultClaudeModel = "claude-sonnet-4-6";

}  // namespace zembra::llm::inference
