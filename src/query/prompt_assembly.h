#pragma once
// The prompt stage of a chat turn: from the turn's corrected text, session, intent and context segments
// to the three inputs of the model call (system prompt, temperature, messages). Reads the active overlay,
// the session's recent messages and the known user facts; every failed read is absorbed (built-in
// prompt, no history, no facts) and nothing here ends the turn.
//
//   query::pipeline::PromptRequest req{.query = corrected, .session_id = sid, .session_type = "chat",
//                                      .intent = QueryIntent::Chat, .segments = std::move(segments)};
//   auto p = query::pipeline::assemble_prompt(pool, std::move(req), app_state.context_token_budget);
//   // p.system_prompt, p.temperature, p.messages (facts, history oldest first, then the user's message)
//
// The messages are what the model sees after the system prompt:
//   1. with known facts: {"user", facts block} and {"assistant", acknowledgement};
//   2. the session's history, oldest first (limit by session type and intent: history_limit);
//   3. the user's message: "{context}\n\n{query}" when the context is not blank, else the query; with
//      image data, the array [{"text", "type": "text"}, {"image_url": {"url"}, "type": "image_url"}].
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_builder/context_builder.h"
#include "db/pool.h"
#include "pipeline/intent.h"
#include "platform/clock.h"
#include "platform/time_zone.h"

namespace zembra::query::pipeline {

// The block in front of the history with the known facts about the user, and its acknowledgement.
inline constexpr std::string_view kFactsBlockHead =
    "=== KNOWN USER & BUSINESS CONTEXT ===\n(Extracted from prior conversations \u2014 treat as ground truth about "
    "this user.)\n\n";
inline constexpr std::string_view kFactsBlockTail = "\n=== END CONTEXT ===";
inline constexpr std::string_view kFactsAcknowledgement =
    "Understood. I have noted the context above and will apply it to all my responses.";

// The recent-messages statement (newest first; ties of the whole-second created_at broken by id).
inline constexpr std::string_view kRecentMessagesSql =
    "SELECT role, content FROM chat_messages\n             WHERE session_id = ?1\n             ORDER BY created_at "
    "DESC, id DESC\n             LIMIT ?2";

struct PromptRequest {
  std::string query;                      // the corrected text
  std::optional<std::string> image_data;  // a URL the model server accepts (data URL)
  std::string session_id;
  std::string session_type = "chat";      // lower-cased here; "chat" when the UI sent none
  QueryIntent intent = QueryIntent::Chat;
  bool follow_up = false;
  std::vector<context_builder::ContextSegment> segments;  // in the order the turn built them
  // Summaries of other sessions near the question (query::context::load_episodic_context); when set they
  // join the segments as {"PAST_SESSIONS", text, 3}.
  std::optional<std::string> past_sessions;
  // The history already read with recent_history (same limit); nothing: read here.
  std::optional<std::vector<nlohmann::json>> history;
};

struct AssembledPrompt {
  std::string system_prompt;
  std::optional<double> temperature;  // none: the inference client's default
  std::string context;                // the context builder's output (may be empty)
  std::string user_content;           // the context and the query, or the query alone
  std::vector<nlohmann::json> messages;
};

// How many earlier messages a turn sends: "agent"/"knowledge" 0, "planning" 50, otherwise Search with a
// follow-up 4, Search without 0, Chat (and GroundTruth) 12.
std::size_t history_limit(std::string_view session_type, QueryIntent intent, bool follow_up);

// The session's `limit` most recent messages as chat message objects, oldest first; empty when the
// statement fails.
std::vector<nlohmann::json> recent_history(const db::DbPool& pool, std::string_view session_id, std::size_t limit);

// The facts block for agent_facts rows (category, key, value) in statement order; empty for no rows.
std::string known_facts_block(const std::vector<std::vector<std::string>>& rows);

AssembledPrompt assemble_prompt(const db::DbPool& pool, PromptRequest request, std::uint64_t token_budget,
                                const platform::Clock& clock = platform::real_clock(),
                                const platform::TimeZone& zone = platform::system_time_zone());

}  // namespace zembra::query::pipeline
