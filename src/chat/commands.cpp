/*
 * Runs the chat commands as SQL on pooled connections and keeps no state of its own between calls.
 * Reads pass through one helper that prepares, binds and lets a row reader build the JSON; single
 * writes go through another, and the deletions that span both tables share a transaction. The
 * session lists are grouped from the messages and joined to the metadata, so a session without
 * messages appears in neither list, whatever its flags say.
 */
#include "chat/commands.h"

#include <string_view>

#include "records/chat.h"

namespace zembra::chat {
namespace {

// Prepares `sql` on a pooled connection, binds `params` and hands the statement to a row reader.
template <class Reader>
Result<nlohmann::json> read_json(const db::DbPool& pool, std::string_view sql, db::Params params, Reader reader) {
  // The connection is declared before the statement, so the statement is destroyed first, while
  // its connection is still held. The reader must consume all rows before it returns, because the
  // handle does not outlive this call.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  return reader(st->handle());
}

// Drops the affected-row count, so a statement that matches no row is still a success.
Result<void> run(const db::DbPool& pool, std::string_view sql, db::Params params) {
  auto n = pool.execute(sql, params);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Two deletes on one connection inside one transaction: either both happen or neither does, so a failed
// message delete never leaves a session without its name, pin, archive flag and type.
Result<std::int64_t> delete_both(const db::DbPool& pool, std::string_view meta_sql, std::string_view messages_sql,
                                 db::Params params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // An immediate transaction takes SQLite's write lock at BEGIN, so contention with another writer
  // shows up here and not between the two deletes. `tx` is declared after `conn` and therefore
  // ends before the connection is given back.
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*conn)->execute(meta_sql, params); !r) return std::unexpected(r.error());
  auto deleted = (*conn)->execute(messages_sql, params);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  // Only the second statement is counted: one metadata row and 12 messages give 12.
  return static_cast<std::int64_t>(*deleted);
}

bool has_type(const std::optional<std::string>& t) { return t && !t->empty(); }

// The session-list statements, clause by clause.
constexpr std::string_view kSessionColumns =
    "SELECT m.session_id,\n"
    "                COALESCE(meta.name,\n"
    "                    (SELECT content FROM chat_messages\n"
    "                     WHERE COALESCE(session_id, 'default') = COALESCE(m.session_id, 'default')\n"
    "                       AND role = 'user'\n"
    "                     ORDER BY created_at ASC LIMIT 1)\n"
    "                ) AS title,\n"
    "                COUNT(*) AS msg_count,\n"
    "                MAX(datetime(m.created_at)) AS ts";

// The left join keeps sessions that have no metadata row; the COALESCE defaults make them
// unpinned, unarchived and of type 'chat'. The text contains ?1 only when `typed` is true, so the
// caller must bind one value then and none otherwise.
std::string live_sessions_sql(bool typed) {
  std::string sql(kSessionColumns);
  sql +=
      ",\n"
      "                COALESCE(meta.is_pinned, 0) AS is_pinned,\n"
      "                LOWER(COALESCE(meta.session_type, 'chat')) AS session_type\n"
      "         FROM chat_messages m\n"
      "         LEFT JOIN chat_session_meta meta ON COALESCE(m.session_id, 'default') = meta.session_id\n"
      "         WHERE COALESCE(meta.is_archived, 0) = 0\n";
  // This fragment continues the WHERE clause, so it has to be added before GROUP BY.
  if (typed) sql += "           AND LOWER(COALESCE(meta.session_type, 'chat')) = LOWER(?1)\n";
  // Rows with a NULL id and rows with the id 'default' fall into one group. The limit applies
  // after sorting: of 60 live sessions with 3 pinned, the 3 pinned and the 47 newest others are
  // returned.
  sql +=
      "         GROUP BY COALESCE(m.session_id, 'default')\n"
      "         ORDER BY COALESCE(meta.is_pinned, 0) DESC, ts DESC\n"
      "         LIMIT 50";
  return sql;
}

// Only a metadata row can carry the archive flag, so an inner join loses nothing here. The shared
// column list relies on the aliases `m` and `meta`, which both builders must define.
std::string archived_sessions_sql(bool typed) {
  std::string sql(kSessionColumns);
  sql +=
      "\n"
      "         FROM chat_messages m\n"
      "         INNER JOIN chat_session_meta meta ON COALESCE(m.session_id, 'default') = meta.session_id\n"
      "         WHERE meta.is_archived = 1\n";
  if (typed) sql += "           AND LOWER(COALESCE(meta.session_type, 'chat')) = LOWER(?1)\n";
  sql +=
      "         GROUP BY COALESCE(m.session_id, 'default')\n"
      "         ORDER BY ts DESC\n"
      "         LIMIT 200";
  return sql;
}

}  // namespace

// Unlike the other readers this one writes first, so messages that have just passed the age limit
// already show as archived in the same reply.
Result<nlohmann::json> get_chat_history(const db::DbPool& pool) {
  (void)pool.execute(
      "UPDATE chat_messages SET is_archived = TRUE\n"
      "         WHERE is_archived = FALSE\n"
      "           AND created_at < datetime('now', '-7 days')");
  return read_json(pool,
                   "SELECT role, content, model_used, is_archived, datetime(created_at) as timestamp\n"
                   "         FROM chat_messages ORDER BY created_at ASC",
                   {}, history_rows_to_json);
}

// The last two columns are in the opposite order to get_chat_history, and each statement is paired
// with its own row reader. Change a column list only together with its reader.
Result<nlohmann::json> load_session(const db::DbPool& pool, const std::string& session_id) {
  return read_json(pool,
                   "SELECT role, content, model_used, datetime(created_at) AS ts, is_archived\n"
                   "         FROM chat_messages\n"
                   "         WHERE COALESCE(session_id, 'default') = ?1\n"
                   "         ORDER BY created_at ASC",
                   {session_id}, session_messages_to_json);
}

Result<void> save_message(const db::DbPool& pool, const std::string& role, const std::string& content) {
  return run(pool, "INSERT INTO chat_messages (role, content) VALUES (?1, ?2)", {role, content});
}

Result<std::int64_t> clear_chat_history(const db::DbPool& pool) {
  return delete_both(pool, "DELETE FROM chat_session_meta", "DELETE FROM chat_messages", {});
}

// The same parameter serves both statements. Passing "default" also removes the messages whose
// session id is NULL, through the COALESCE in the second one.
Result<std::int64_t> delete_chat_session(const db::DbPool& pool, const std::string& session_id) {
  return delete_both(pool, "DELETE FROM chat_session_meta WHERE session_id = ?1",
                     "DELETE FROM chat_messages WHERE COALESCE(session_id, 'default') = ?1", {session_id});
}

// The choice of SQL and the bound values must agree. A filter of "Chat" also finds sessions
// without metadata, since they count as 'chat' and both sides are lowercased.
Result<nlohmann::json> get_chat_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type) {
  if (has_type(session_type)) return read_json(pool, live_sessions_sql(true), {*session_type}, session_rows_to_json);
  return read_json(pool, live_sessions_sql(false), {}, session_rows_to_json);
}

Result<nlohmann::json> get_archived_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type) {
  if (has_type(session_type))
    return read_json(pool, archived_sessions_sql(true), {*session_type}, archived_session_rows_to_json);
  return read_json(pool, archived_sessions_sql(false), {}, archived_session_rows_to_json);
}

// On a conflict only the pin and the update time change, so the name, type and archive flag
// survive. Unpinning a session without a metadata row creates one with the pin off.
Result<void> pin_session(const db::DbPool& pool, const std::string& session_id, bool pinned) {
  return run(pool,
             "INSERT INTO chat_session_meta (session_id, is_pinned, updated_at)\n"
             "         VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
             "         ON CONFLICT(session_id) DO UPDATE SET is_pinned = excluded.is_pinned, updated_at = "
             "excluded.updated_at",
             {session_id, pinned});
}

// Only the flag changes and the messages stay in place; the session moves from the live list to
// the archived one.
Result<void> archive_session(const db::DbPool& pool, const std::string& session_id) {
  return run(pool,
             "INSERT INTO chat_session_meta (session_id, is_archived, updated_at)\n"
             "         VALUES (?1, TRUE, CURRENT_TIMESTAMP)\n"
             "         ON CONFLICT(session_id) DO UPDATE SET is_archived = TRUE, updated_at = excluded.updated_at",
             {session_id});
}

// A session without a metadata row already counts as live, so no row is created and the call
// succeeds unchanged.
Result<void> unarchive_session(const db::DbPool& pool, const std::string& session_id) {
  return run(pool,
             "UPDATE chat_session_meta SET is_archived = FALSE, updated_at = CURRENT_TIMESTAMP\n"
             "         WHERE session_id = ?1",
             {session_id});
}

// An empty name is stored as given and becomes the title, because COALESCE falls back to the first
// user message only for NULL.
Result<void> rename_session(const db::DbPool& pool, const std::string& session_id, const std::string& name) {
  return run(pool,
             "INSERT INTO chat_session_meta (session_id, name, updated_at)\n"
             "         VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
             "         ON CONFLICT(session_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at",
             {session_id, name});
}

}  // namespace zembra::chat
