/*
 * Reads a session's newest stored answer back and shapes it as a JSON object, keeping a database
 * error apart from a session that has no answer yet.
 */
#include "query/session.h"

namespace zembra::query::session {

Result<std::optional<nlohmann::json>> get_pending_response(const db::DbPool& pool, const std::string& session_id) {
  auto row = pool.query_row(
      "SELECT content, model_used, citations_json, created_at\n"
      "         FROM chat_messages\n"
      "         WHERE session_id = ?1 AND role = 'assistant'\n"
      "         ORDER BY created_at DESC, id DESC LIMIT 1",
      {session_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<nlohmann::json>();
  const db::Row& r = **row;
  // A column of another stored type than the schema's reads as its empty value.
  nlohmann::json citations = nlohmann::json::array();
  if (r[2].is_text()) {
    // Unparsable text gives a discarded value, for which is_array() is false, so broken JSON and a
    // stored "{}" both leave the empty array in place.
    auto parsed = nlohmann::json::parse(r[2].as_text(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_array()) citations = std::move(parsed);
  }
  nlohmann::json out = nlohmann::json::object();
  out["response"] = r[0].is_text() ? r[0].as_text() : std::string();
  out["model"] = r[1].is_text() ? nlohmann::json(r[1].as_text()) : nlohmann::json(nullptr);
  out["citations"] = std::move(citations);
  return std::optional<nlohmann::json>(std::move(out));
}

}  // namespace zembra::query::session
