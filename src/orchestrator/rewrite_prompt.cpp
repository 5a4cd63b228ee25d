/*
 * Prepares and checks the rewriting of a follow-up into a standalone question.
 * build_contextualize_prompt labels the recent messages and puts them before the follow-up,
 * accept_rewrite filters what the model answers, and anchor_to_last_user_turn gives a rewrite that
 * needs no model. The warm-up sends a sample through the same system prompt and builder, so the
 * cached beginning is the one real rewrites start with.
 */
#include "orchestrator/rewrite_prompt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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
    R"(You turn a follow-up message into a standalone question. You never answer it.
Replace pronouns and references (he, she, it, there, that, 'what about', 'and ...') with what they refer to in the conversation. Keep the user's meaning. If the message already stands alone, repeat it unchanged. Output only the question, ending with a question mark.

Example
Conversation:
User: who wrote Pride and Prejudice?
Assistant: Jane Austen.
Follow-up: when did she die?
Standalone question: When did Jane Austen die?

Example
Conversation:
User: what is the weather in Paris today?
Assistant: Sunny, 24°C.
Follow-up: and London?
Standalone question: What is the weather in London today?)";

std::vector<std::string> label_history_roles(const std::vector<HistoryMessage>& history) {
  std::vector<std::string> lines;
  lines.reserve(history.size());
  // Comparing with "assistant" alone means that a system or unknown role is labelled as the user.
  for (const HistoryMessage& m : history)
    lines.push_back(fmt::format("{}: {}", m.role == "assistant" ? "Assistant" : "User",
                                query::pipeline::truncate_chars(m.content, kContentChars)));
  return lines;
}

std::string build_contextualize_prompt(std::string_view follow_up,
                                       const std::vector<HistoryMessage>& history) {
  // Index of the first message kept: with 6 messages it is 2, so messages 2 to 5 remain; with 4 or
  // fewer it is 0, and the subtraction cannot wrap.
  const std::size_t first = history.size() > kHistoryMessages ? history.size() - kHistoryMessages : 0;
  const std::vector<HistoryMessage> recent(history.begin() + static_cast<std::ptrdiff_t>(first), history.end());
  // The labels repeat those of the examples in REWRITE_SYSTEM_PROMPT, and the text stops where the
  // model should continue. Change the wording in both places together.
  return fmt::format("Conversation:\n{}\nFollow-up: {}\nStandalone question:",
                     fmt::join(label_history_roles(recent), "\n"), follow_up);
}

std::optional<std::string> accept_rewrite(std::string_view question, std::string_view answer) {
  std::string_view candidate = utf8::trim(answer);
  while (candidate.starts_with('"')) candidate.remove_prefix(1);
  while (candidate.ends_with('"')) candidate.remove_suffix(1);
  // Trimmed a second time because removing the quotes can expose white space, as in "\" When? \"".
  candidate = utf8::trim(candidate);
  if (candidate.empty()) return std::nullopt;
  std::string_view asked = question;
  while (!asked.empty()) {  // trailing white space only
    // Steps back to the start of the last character, so a white space of several bytes is
    // recognised and removed whole. Invalid UTF-8 ends the loop.
    const std::size_t last = utf8::floor_char_boundary(asked, asked.size() - 1);
    const utf8::Char c = utf8::first_char(asked.substr(last));
    if (!c.valid || !utf8::is_white_space(c.code_point)) break;
    asked.remove_suffix(c.size);
  }
  // An answer that lost the question mark is probably a reply instead of a rewrite: for "and
  // London?" the text "It is rainy." is refused. A question without the mark accepts any answer
  // that is not empty.
  if (asked.ends_with('?') && !candidate.ends_with('?')) return std::nullopt;
  return std::string(candidate);
}

std::string anchor_to_last_user_turn(std::string_view question, const std::vector<HistoryMessage>& history) {
  // Searches from the newest message back. "what is the weather in Paris today?" followed by "and
  // London?" gives "what is the weather in Paris today? and London?", which keeps the topic in the
  // text.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "user") continue;
    const std::string cut = query::pipeline::truncate_chars(it->content, kContentChars);
    // Trimming follows the cut, since cutting at 200 characters can leave a space at the end.
    return fmt::format("{} {}", utf8::trim(cut), utf8::trim(question));
  }
  return std::string(question);
}

void warm_rewrite_prompt_cache() {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<HistoryMessage> history = {{"user", "what is the weather in Paris today?"},
                                               {"assistant", "Sunny, 24°C."}};
  const std::string base = config::llama_server_host();
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", REWRITE_SYSTEM_PROMPT}});
  messages.push_back({{"role", "user"}, {"content", build_contextualize_prompt("and London?", history)}});
  // Synchronous: the caller waits here for the reply or a failure. Each outcome ends in a log
  // line, so start-up does not depend on the server.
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
