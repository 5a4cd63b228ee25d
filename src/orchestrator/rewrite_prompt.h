#pragma once
// The follow-up rewrite: its built-in system prompt, the user prompt that asks for a standalone question
// from the recent conversation, and the warm-up that has llama-server process the rewrite prompt once
// (prompt cache) right after it comes up.
#include <string>
#include <string_view>
#include <vector>

#include "query/pipeline.h"

namespace zembra::orchestrator {

// The rewrite step's system prompt (675 bytes of UTF-8): instructions, then two worked examples. Sent
// unchanged, without a date line.
extern const std::string_view REWRITE_SYSTEM_PROMPT;

// One message of the conversation history (the pipeline's type).
using HistoryMessage = query::pipeline::HistoryMessage;

// "Conversation:\n{lines}\nFollow-up: {follow_up}\nStandalone question:", the lines being the last 4
// messages of `history` (all when fewer), each "Assistant: {content}" for the role "assistant" and
// "User: {content}" otherwise, the content cut to its first 200 characters, joined by "\n".
std::string build_contextualize_prompt(std::string_view follow_up,
                                       const std::vector<HistoryMessage>& history);

// Sends the rewrite system prompt and the rewrite prompt of a short example exchange ("what is the weather
// in Paris today?" / "Sunny, 24°C.", then "and London?") to {LLAMA_SERVER_HOST}/v1/chat/completions (prompt
// caching on, one token, not streamed, 120 s) and logs how it went. Never fails.
void warm_rewrite_prompt_cache();

}  // namespace zembra::orchestrator
