#pragma once
// The chat session's stored answers as the query side reads them back, and the session summaries of the
// episodic memory.
//
//   auto r = query::session::get_pending_response(pool, "s-1");   // Result<optional<json>>
//   // {"citations": [...], "model": "...", "response": "..."} or nothing when the session has no answer
//   co_await query::session::maybe_summarise_session("s-1", pool);   // at every 10th message
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "query/memory_options.h"
#include "util/result.h"

namespace zembra::query::session {

// The newest assistant message of the session (the session id compared exactly, so messages stored
// without one never show), the higher id winning within one second: "response" (its content), "model"
// (or null) and "citations" (the stored JSON array, or [] when it is missing or not an array). Nothing
// when the session has no assistant message. Marks nothing: repeated calls give the same answer.
Result<std::optional<nlohmann::json>> get_pending_response(const db::DbPool& pool, const std::string& session_id);

// When the session holds a positive multiple of 10 messages: its 10 newest become a one-sentence summary
// from the language-model server at LLAMA_SERVER_URL, stored in chat_summaries (turn_count = the count,
// model_used 'ollama'), and the summary's 384-float embedding goes into vec_summary_embeddings. Every
// failure ends it silently or with its one log line; nothing is reported to the caller.
asio::awaitable<void> maybe_summarise_session(std::string session_id, db::DbPool pool, MemoryOptions options = {});

// The transcript of rows fetched newest first (role, content): oldest first, one "{role}: {content}" line
// each with the content cut to 200 bytes at a character boundary, joined by "\n".
std::string format_history_lines(const std::vector<std::pair<std::string, std::string>>& newest_first);

}  // namespace zembra::query::session
