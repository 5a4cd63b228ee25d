#include "orchestrator/rewrite_prompt.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/endpoints.h"
#include "llm/llama_api.h"
#include "platform/http.h"
#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::orchestrator {

namespace {

constexpr std::string_view kLog = "orchestrator";
constexpr auto kWarmUpTimeout = std::chrono::seconds(120);
constexpr std::size_t kHistoryMessages = 4;
constexpr std::size_t kContentChars = 200;

}  // namespace

const std::string_view REWRITE_SYSTEM_PROMPT =
    R"(Rewrite the follow-up as a standalone question. Use the conversation only to resolve pronouns and references. Keep the user's language and meaning. Do not answer it, add facts or explain. If the follow-up already stands alone, return it unchanged. Reply with the standalone question only.

Example 1:
Conversation:
User: Who signed the lease for the Lyon office?
Assistant: Marie Dubois signed it in March.
Follow-up: when does it end?
Standalone question: When does the lease for the Lyon office end?

Example 2:
Conversation:
User: what is the weather in Paris today?
Assistant: Sunny, 24°C.
Follow-up: and London?
Standalone question: What is the weather in London today?)";

std::string build_contextualize_prompt(std::string_view follow_up,
                                       const std::vector<HistoryMessage>& history) {
  const std::size_t first = history.size() > kHistoryMessages ? history.size() - kHistoryMessages : 0;
  std::string lines;
  for (std::size_t i = first; i < history.size(); ++i) {
    if (i != first) lines += '\n';
    const HistoryMessage& m = history[i];
    lines += m.role == "assistant" ? "Assistant: " : "User: ";
    lines += utf8::first_chars(m.content, kContentChars);
  }
  return fmt::format("Conversation:\n{}\nFollow-up: {}\nStandalone question:", lines, follow_up);
}

void warm_rewrite_prompt_cache() {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<HistoryMessage> history = {{"user", "what is the weather in Paris today?"},
                                               {"assistant", "Sunny, 24°C."}};
  const std::string base = config::llama_server_host();
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", REWRITE_SYSTEM_PROMPT}});
  messages.push_back({{"role", "user"}, {"content", build_contextualize_prompt("and London?", history)}});
  auto reply = llm::llama_api::send_warm_up(base, messages, kWarmUpTimeout);
  if (!reply) {
    log::warn(kLog, "[query_rewrite] warm-up failed: {}", reply.error().message);
  } else if (reply->ok()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::info(kLog, "[query_rewrite] prompt cache warmed in {} ms", ms.count());
  } else {
    log::warn(kLog, "[query_rewrite] warm-up HTTP {}", platform::http::status_text(reply->status));
  }
}

}  // namespace zembra::orchestrator
