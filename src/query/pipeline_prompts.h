#pragma once
// The chat pipeline's built-in system prompt, the date line put in front of it, the mode suffixes of
// knowledge and planning sessions, and the warm-up that has llama-server process the prompt of a plain
// chat turn once (prompt cache) right after it comes up, so the first real question starts from the
// cached prefix.
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/time_zone.h"

namespace zembra::query::pipeline {

// The built-in chat system prompt (one line), sent after the date line whenever no active overlay
// replaces it.
extern const std::string_view CHAT_SYSTEM_PROMPT;
// Appended to the system prompt of "knowledge" and of "planning" sessions.
extern const std::string_view KNOWLEDGE_MODE_SUFFIX;
extern const std::string_view PLANNING_MODE_SUFFIX;

// "Current date: {weekday}, {month} {day}, {year}.\n\n" followed by `text`, for the given local date
// (full English weekday and month names, the day without a leading zero).
std::string prefix_date(std::string_view text, const platform::LocalTime& local_date);

// prefix_date with today's date in `zone` (one reading of `clock`).
std::string prefix_current_date(std::string_view text, const platform::Clock& clock = platform::real_clock(),
                                const platform::TimeZone& zone = platform::system_time_zone());

// The system prompt a turn sends: the date line, `prompt` (the overlay's or the built-in one), then the
// suffix of a "knowledge" or "planning" session type (lower case); other types add nothing.
std::string chat_system_prompt(std::string_view prompt, std::string_view session_type,
                               const platform::Clock& clock = platform::real_clock(),
                               const platform::TimeZone& zone = platform::system_time_zone());

// Sends the system prompt of a "chat" turn without overlay and the user message "hi" to
// {LLAMA_SERVER_HOST}/v1/chat/completions (prompt caching on, one token, not streamed, 180 s) and logs
// how it went. Never fails.
void warm_system_prompt_cache();

}  // namespace zembra::query::pipeline
