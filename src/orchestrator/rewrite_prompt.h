#pragma once
// The follow-up rewrite: its built-in system prompt, the user prompt that asks for a standalone question
// from the recent conversation, and the warm-up that has llama-server process the rewrite prompt once
// (prompt cache) right after it comes up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.h"

namespace zembra::orchestrator {

// The rewrite step's system prompt: two lines of instructions, then two worked examples of the same form
// ("Example", the conversation, the follow-up, the standalone question). Sent unchanged, without a date line.
extern const std::string_view REWRITE_SYSTEM_PROMPT;

// One message of the conversation history (the pipeline's type).
using HistoryMessage = query::pipeline::HistoryMessage;

// One line per message, in order: "Assistant: {content}" for the role "assistant", "User: {content}" for
// any other role, the content cut to its first 200 characters.
std::vector<std::string> label_history_roles(const std::vector<HistoryMessage>& history);

// "Conversation:\n{lines}\nFollow-up: {follow_up}\nStandalone question:", the lines being the labelled last
// 4 messages of `history` (all when fewer) joined by "\n".
std::string build_contextualize_prompt(std::string_view follow_up,
                                       const std::vector<HistoryMessage>& history);

// The rewriter's answer trimmed, stripped of double quotes at both ends and trimmed again; nothing when
// that is empty, or when the question (without trailing white space) ends with "?" and the answer does not.
std::optional<std::string> accept_rewrite(std::string_view question, std::string_view answer);

// The fallback rewrite: "{last user message, cut to 200 characters, trimmed} {question trimmed}", or the
// question unchanged when the history holds no message whose role is exactly "user".
std::string anchor_to_last_user_turn(std::string_view question, const std::vector<HistoryMessage>& history);

// Sends the rewrite system prompt and the rewrite prompt of a short example exchange ("what is the weather
// in Paris today?" / "Sunny, 24°C.", then "and London?") to {LLAMA_SERVER_HOST}/v1/chat/completions (prompt
// caching on, one token, not streamed, 120 s) and logs how it went. Never fails.
void warm_rewrite_prompt_cache();

}  // namespace zembra::orchestrator
