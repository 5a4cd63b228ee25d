#pragma once
// The chat pipeline's built-in system prompt, the date line put in front of it, and the warm-up that has
// llama-server process that prefixed prompt once (prompt cache) right after it comes up, so the first
// real question starts from the cached prefix.
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/time_zone.h"

namespace zembra::query::pipeline {

// The built-in chat system prompt (1997 bytes of UTF-8), sent after the date line whenever no other
// system prompt replaces it.
extern const std::string_view CHAT_SYSTEM_PROMPT;

// "Current date: {weekday}, {month} {day}, {year}.\n\n" followed by `text`, for the given local date
// (full English weekday and month names, the day without a leading zero).
std::string prefix_date(std::string_view text, const platform::LocalTime& local_date);

// prefix_date with today's date in `zone` (one reading of `clock`).
std::string prefix_current_date(std::string_view text, const platform::Clock& clock = platform::real_clock(),
                                const platform::TimeZone& zone = platform::system_time_zone());

// Sends the prefixed chat system prompt and the user message "hi" to {LLAMA_SERVER_HOST}/v1/chat/completions
// (prompt caching on, one token, not streamed, 180 s) and logs how it went. Never fails.
void warm_system_prompt_cache();

}  // namespace zembra::query::pipeline
