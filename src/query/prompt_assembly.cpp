/*
 * Turns one chat request into what is sent to the model: a system prompt, a temperature and a list
 * of messages. assemble_prompt takes the active overlay, the history, the context segments and the
 * known facts in turn, and the finished list runs facts, history, then the user's message.
 * Database reads that fail are treated as having nothing to add, so a prompt still comes out. The
 * request is taken by value and its parts are moved out on the way, so the order of the steps
 * matters.
 */
#include "query/prompt_assembly.h"

#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "overlays/active_overlay.h"
#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "query/pipeline_prompts.h"
#include "util/utf8.h"

namespace zembra::query::pipeline {

namespace {

constexpr std::string_view kLog = "query::pipeline";

struct StatementFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

std::vector<nlohmann::json> recent_history(const db::DbPool& pool, std::string_view session_id, std::size_t limit) {
  auto conn = pool.acquire();
  if (!conn) return {};
  sqlite3* handle = (*conn)->handle();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, kRecentMessagesSql.data(), static_cast<int>(kRecentMessagesSql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    // Finalising a null statement does nothing, so this is fine whether or not prepare left one
    // behind.
    sqlite3_finalize(raw);
    return {};
  }
  // Declared after the connection and so destroyed before it: the statement is finalised while the
  // connection is still held.
  std::unique_ptr<sqlite3_stmt, StatementFree> stmt(raw);
  if (sqlite3_bind_text(raw, 1, session_id.data(), static_cast<int>(session_id.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(limit)) != SQLITE_OK)
    return {};
  auto messages = collect_history_messages(raw);
  return messages ? std::move(*messages) : std::vector<nlohmann::json>{};
}

// The session type outranks the intent: a planning session gets 50 messages even for a search. In
// other sessions a search gets none unless it is a follow-up, which needs 4 to resolve words such
// as "it".
std::size_t history_limit(std::string_view session_type, QueryIntent intent, bool follow_up) {
  if (session_type == "agent" || session_type == "knowledge") return 0;
  if (session_type == "planning") return 50;
  if (intent == QueryIntent::Search) return follow_up ? 4 : 0;
  return 12;
}

std::string known_facts_block(const std::vector<std::vector<std::string>>& rows) {
  // The map sorts the categories by name, while facts within one keep the order of the rows, which
  // assemble_prompt reads sorted by key.
  std::map<std::string, std::vector<std::string>> categories;
  for (const auto& r : rows)
    if (r.size() >= 3) categories[r[0]].push_back(fmt::format("  - {}: {}", r[1], r[2]));
  if (categories.empty()) return {};
  return fmt::format("{}{}{}", kFactsBlockHead, fmt::join(collect_map_values(categories), "\n\n"), kFactsBlockTail);
}

AssembledPrompt assemble_prompt(const db::DbPool& pool, PromptRequest request, std::uint64_t token_budget,
                                const platform::Clock& clock, const platform::TimeZone& zone) {
  AssembledPrompt out;
  const std::string session_type = request.session_type.empty() ? "chat" : utf8::to_lower(request.session_type);

  // 1-2. The active overlay's prompt and temperature, read independently; the system prompt.
  std::string prompt(CHAT_SYSTEM_PROMPT);
  if (auto overlay = overlays::read_active_overlay(pool)) {
    // An overlay that sets only a temperature keeps the built-in prompt.
    if (overlay->system_prompt) prompt = std::move(*overlay->system_prompt);
    out.temperature = overlay->temperature;
  }
  out.system_prompt = chat_system_prompt(prompt, session_type, clock, zone);

  // 3-4. The history and the past sessions.
  std::vector<nlohmann::json> history =
      request.history ? std::move(*request.history)
                      : recent_history(pool, request.session_id, history_limit(session_type, request.intent, request.follow_up));
  // Has to come before build_context, which takes the segments over, so that past sessions go
  // through the same token budget as the rest.
  if (request.past_sessions)
    request.segments.push_back({"PAST_SESSIONS", std::move(*request.past_sessions), 3});

  // 5-6. The context and the user content.
  out.context = context_builder::build_context(std::move(request.segments), token_budget);
  // A context of nothing but white space is dropped, so the message does not start with stray
  // blank lines.
  out.user_content = utf8::trim(out.context).empty() ? request.query : fmt::format("{}\n\n{}", out.context, request.query);

  // 7. Known facts in front.
  if (auto rows = pool.query("SELECT category, key, value FROM agent_facts ORDER BY category, key");
      rows && !rows->empty()) {
    std::vector<std::vector<std::string>> facts;
    facts.reserve(rows->size());
    for (const auto& r : *rows)
      if (r.size() >= 3) facts.push_back({r[0].as_text(), r[1].as_text(), r[2].as_text()});
    // The facts go in as a user message with a ready-made assistant reply, so the roles still
    // alternate when the history or the question follows.
    out.messages.push_back({{"role", "user"}, {"content", known_facts_block(facts)}});
    out.messages.push_back({{"role", "assistant"}, {"content", kFactsAcknowledgement}});
  }
  for (auto& m : history) out.messages.push_back(std::move(m));

  // 8. The user's message.
  nlohmann::json user = nlohmann::json::object();
  user["role"] = "user";
  // With an image the content becomes an array of a text part and an image_url part; without one
  // it stays a plain string.
  if (request.image_data) {
    nlohmann::json text_part = {{"type", "text"}, {"text", out.user_content}};
    nlohmann::json image_part = {{"type", "image_url"}, {"image_url", {{"url", *request.image_data}}}};
    user["content"] = nlohmann::json::array({std::move(text_part), std::move(image_part)});
  } else {
    user["content"] = out.user_content;
  }
  out.messages.push_back(std::move(user));

  // 9. The size of what goes out.
  const std::size_t system_chars = utf8::char_count(out.system_prompt);
  const std::size_t message_chars = count_message_chars(out.messages, 0);
  // The token figure is a rough four characters per token, for the log only: 1,000 system and
  // 3,000 message characters give ~1000. The context is already inside the message count.
  log::info(kLog,
            "[prompt] system {} + messages {} chars over {} message(s) = ~{} tokens              (context {} of that)",
            system_chars, message_chars, out.messages.size(), (system_chars + message_chars) / 4,
            utf8::char_count(out.context));
  return out;
}

}  // namespace zembra::query::pipeline
