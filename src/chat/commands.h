#pragma once
// The chat history and session commands: reading, adding and deleting the messages of `chat_messages`,
// and the session lists and flags kept in `chat_session_meta`.
//
//   auto all = chat::get_chat_history(pool);          // Result<json>: every message, oldest first
//   auto n = chat::delete_chat_session(pool, "s-1");   // Result<int64>: messages deleted
//   auto list = chat::get_chat_sessions(pool, std::nullopt);   // pinned first, then newest, at most 50
//
// Each statement is bound with numbered parameters and runs on a connection of the shared pool. A failed
// statement fails the call with the database's own error text. Messages without a session id belong to
// the session "default" for every statement that addresses a session (COALESCE(session_id, 'default')).
// JSON objects are generic maps: their keys are written in byte order.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::chat {

// Marks messages older than seven days as archived (a failure of that update is ignored), then lists
// every message of every session: {"content", "is_archived", "model", "role", "timestamp"}, oldest first.
Result<nlohmann::json> get_chat_history(const db::DbPool& pool);

// The messages of one session, oldest first (same objects as get_chat_history; nothing is marked).
Result<nlohmann::json> load_session(const db::DbPool& pool, const std::string& session_id);

// Stores a message without a session id, model or citations (it joins the session "default").
Result<void> save_message(const db::DbPool& pool, const std::string& role, const std::string& content);

// Deletes every session's metadata and every message in one transaction; the number of messages deleted.
Result<std::int64_t> clear_chat_history(const db::DbPool& pool);

// Deletes one session's metadata row and its messages in one transaction; the number of messages deleted
// (0 when none carried the id). Summaries, facts, the intent memory and traces keep their rows.
Result<std::int64_t> delete_chat_session(const db::DbPool& pool, const std::string& session_id);

// The live sessions: {"count", "is_pinned", "session_id", "session_type", "title", "ts"}, pinned first,
// then by newest message, at most 50. A type (not empty) keeps the sessions of that type, ignoring ASCII
// letter case; absent or empty lists every type.
Result<nlohmann::json> get_chat_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type);

// The archived sessions (metadata row with the archive flag and at least one message): {"count",
// "is_pinned" (always false), "session_id", "title", "ts"}, newest first, at most 200.
Result<nlohmann::json> get_archived_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type);

// The flags: pin, archive and rename create a missing metadata row (defaults for the other columns);
// unarchive only changes an existing one.
Result<void> pin_session(const db::DbPool& pool, const std::string& session_id, bool pinned);
Result<void> archive_session(const db::DbPool& pool, const std::string& session_id);
Result<void> unarchive_session(const db::DbPool& pool, const std::string& session_id);
Result<void> rename_session(const db::DbPool& pool, const std::string& session_id, const std::string& name);

}  // namespace zembra::chat
