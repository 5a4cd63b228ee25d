#pragma once
// The chat session's stored answers as the query side reads them back.
//
//   auto r = query::session::get_pending_response(pool, "s-1");   // Result<optional<json>>
//   // {"citations": [...], "model": "...", "response": "..."} or nothing when the session has no answer
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::query::session {

// The newest assistant message of the session (the session id compared exactly, so messages stored
// without one never show), the higher id winning within one second: "response" (its content), "model"
// (or null) and "citations" (the stored JSON array, or [] when it is missing or not an array). Nothing
// when the session has no assistant message. Marks nothing: repeated calls give the same answer.
Result<std::optional<nlohmann::json>> get_pending_response(const db::DbPool& pool, const std::string& session_id);

}  // namespace zembra::query::session
