/*
 * Converts chat, session and intent-memory rows into JSON objects, text lines or similarity
 * scores. For the chat lists, a row struct names its columns in row_description,
 * rows_to_json_array fills it for each row, and a lambda shapes the output object. The transcript,
 * history and memory readers instead take one row at a time and return nothing for a row they
 * cannot use, leaving the stepping to the caller. The memory readers share embedding_of and
 * cosine_similarity.
 */
#include "records/chat.h"

#include <cmath>

namespace zembra::records {
namespace {

// get_chat_history rows (strict).
struct HistoryRow {
  std::string role;
  std::string content;
  std::optional<std::string> model;
  std::string timestamp;
  bool is_archived = false;
};
// Strict mode makes a column that does not decode an error, which reaches the caller through the
// Result of history_rows_to_json.
constexpr auto row_description(std::type_identity<HistoryRow>) {
  return row_mapping<HistoryRow>(RowMode::Strict, column("role", &HistoryRow::role),
                                 column("content", &HistoryRow::content), column("model_used", &HistoryRow::model),
                                 column("timestamp", &HistoryRow::timestamp),
                                 column("is_archived", &HistoryRow::is_archived));
}

// load_session rows (lenient; the time column is `ts`).
struct SessionMessageRow {
  std::string role;
  std::string content;
  std::optional<std::string> model;
  std::string timestamp;
  bool is_archived = false;
};
// Lenient mode keeps a row with a bad column and falls back to a default value. The member names
// match HistoryRow, so message_json can serve both structs.
constexpr auto row_description(std::type_identity<SessionMessageRow>) {
  return row_mapping<SessionMessageRow>(
      RowMode::Lenient, column("role", &SessionMessageRow::role), column("content", &SessionMessageRow::content),
      column("model_used", &SessionMessageRow::model), column("ts", &SessionMessageRow::timestamp),
      column("is_archived", &SessionMessageRow::is_archived));
}

struct SessionRow {
  std::optional<std::string> session_id;
  std::string title;
  std::int64_t count = 0;
  std::string ts;
  bool is_pinned = false;
  // Being optional lets a missing type be told apart from an empty one: only the missing one
  // becomes "chat", and an empty text is written as it is.
  std::optional<std::string> session_type;  // absent (NULL or undecodable) -> "chat"
};
constexpr auto row_description(std::type_identity<SessionRow>) {
  return row_mapping<SessionRow>(RowMode::Lenient, column("session_id", &SessionRow::session_id),
                                 column("title", &SessionRow::title), column("msg_count", &SessionRow::count),
                                 column("ts", &SessionRow::ts), column("is_pinned", &SessionRow::is_pinned),
                                 column("session_type", &SessionRow::session_type));
}

struct ArchivedSessionRow {
  std::optional<std::string> session_id;
  std::string title;
  std::int64_t count = 0;
  std::string ts;
};
constexpr auto row_description(std::type_identity<ArchivedSessionRow>) {
  return row_mapping<ArchivedSessionRow>(
      RowMode::Lenient, column("session_id", &ArchivedSessionRow::session_id),
      column("title", &ArchivedSessionRow::title), column("msg_count", &ArchivedSessionRow::count),
      column("ts", &ArchivedSessionRow::ts));
}

// Writes an absent value as an explicit null, so the key is still present in the object.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Works with any row struct that has these five members. The order of the assignments does not
// affect the output, because nlohmann::json sorts object keys by default.
template <class M>
nlohmann::json message_json(const M& m) {
  nlohmann::json o = nlohmann::json::object();
  o["role"] = m.role;
  o["content"] = m.content;
  o["model"] = opt(m.model);
  o["timestamp"] = m.timestamp;
  o["is_archived"] = m.is_archived;
  return o;
}

}  // namespace

float cosine_similarity(std::span<const float> q, std::span<const float> e) {
  // The length check must come before the loop, which indexes both spans by the size of q.
  if (q.size() != e.size() || q.empty()) return 0.0f;
  float dot = 0.0f, nq = 0.0f, ne = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * e[i];
    nq += q[i] * q[i];
    ne += e[i] * e[i];
  }
  // An all-zero vector would otherwise lead to 0/0, which is NaN and would upset any later
  // comparison or sort.
  if (nq == 0.0f || ne == 0.0f) return 0.0f;
  // For q = (3, 4) and e = (4, 3), dot is 24 and both squared norms are 25, giving 24 / (5 * 5) =
  // 0.96.
  return dot / (std::sqrt(nq) * std::sqrt(ne));
}

float squared_distance(std::span<const float> q, std::span<const float> e) {
  // Extra elements of the longer span are ignored: (1, 2, 9) against (4, 6) gives 9 + 16 = 25. If
  // either span is empty the result is 0, the same as for identical vectors.
  const std::size_t n = std::min(q.size(), e.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = q[i] - e[i];
    sum += d * d;
  }
  return sum;
}

std::vector<RecentChat> recent_chats_from(const nlohmann::json& list) {
  std::vector<RecentChat> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // Each list element produces one entry, so positions match the input. An element that is not
    // an object keeps the three default-constructed JSON values, which are null.
    RecentChat c;
    if (e.is_object()) {
      auto get = [&](const char* k) {
        auto it = e.find(k);
        return it == e.end() ? nlohmann::json(nullptr) : *it;
      };
      c.name = get("name");
      c.unread = get("unread");
      c.conversation = get("conversation");
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zembra::records

namespace zembra::task_queue {
std::string serialize_task_record(const records::TaskRecord& task) { return records::to_json(task); }
}  // namespace zembra::task_queue

namespace zembra::overlays {
std::string serialize_overlay(const records::Overlay& overlay) { return records::to_json(overlay); }
}  // namespace zembra::overlays

namespace zembra::chat {

using namespace zembra::records;

Result<nlohmann::json> history_rows_to_json(sqlite3_stmt* stmt) {
  // The column name model_used ends here: message_json writes the value under "model".
  return rows_to_json_array<HistoryRow>(stmt, [](const HistoryRow& m) { return message_json(m); });
}

Result<nlohmann::json> session_messages_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<SessionMessageRow>(stmt, [](const SessionMessageRow& m) { return message_json(m); });
}

Result<nlohmann::json> session_rows_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<SessionRow>(stmt, [](const SessionRow& s) {
    nlohmann::json o = nlohmann::json::object();
    o["session_id"] = opt(s.session_id);
    o["title"] = s.title;
    o["count"] = s.count;
    o["ts"] = s.ts;
    o["is_pinned"] = s.is_pinned;
    // The fallback is applied while writing, not in the row struct, so SessionRow still shows
    // whether the column had a value.
    o["session_type"] = s.session_type.value_or("chat");
    return o;
  });
}

Result<nlohmann::json> archived_session_rows_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<ArchivedSessionRow>(stmt, [](const ArchivedSessionRow& s) {
    nlohmann::json o = nlohmann::json::object();
    o["session_id"] = opt(s.session_id);
    o["title"] = s.title;
    o["count"] = s.count;
    o["ts"] = s.ts;
    // ArchivedSessionRow has no pinned column, so a constant fills the key that
    // session_rows_to_json also writes.
    o["is_pinned"] = false;
    return o;
  });
}

}  // namespace zembra::chat

namespace zembra::query::semantic {

std::optional<std::string> read_transcript_line(const records::Row& row) {
  auto role = row.text("role");
  auto content = row.text("content");
  if (!role || !content) return std::nullopt;
  // The comparison is case-sensitive, so a role such as "User" falls through to the final return
  // and the row is skipped.
  if (*role == "user") return "USER: " + *content;
  if (*role == "assistant") return "ASSISTANT: " + *content;
  return std::nullopt;
}

}  // namespace zembra::query::semantic

namespace zembra::query::pipeline {

std::optional<nlohmann::json> read_history_row(const records::Row& row) {
  auto role = row.text("role");
  auto content = row.text("content");
  if (!role || !content) return std::nullopt;
  if (*role != "user" && *role != "assistant") return std::nullopt;
  nlohmann::json o = nlohmann::json::object();
  // Moving out of role is possible only because the comparisons above are finished with it.
  o["role"] = std::move(*role);
  o["content"] = std::move(*content);
  return o;
}

std::vector<std::string> format_messaging_chat(const std::vector<records::RecentChat>& chats) {
  // Text values keep their JSON quotes: name "Team", unread 2 and a null conversation give Chat:
  // "Team" (2 unread), then null on the next line.
  auto compact = [](const nlohmann::json& v) {
    std::string s;
    records::JsonWriter w(s);
    w.json(v);
    return s;
  };
  std::vector<std::string> out;
  out.reserve(chats.size());
  for (const auto& c : chats)
    out.push_back("Chat: " + compact(c.name) + " (" + compact(c.unread) + " unread)\n" + compact(c.conversation));
  return out;
}

}  // namespace zembra::query::pipeline

namespace zembra::intent_memory {

namespace {
Result<std::vector<float>> embedding_of(const records::Row& row) {
  auto bytes = row.stored_bytes("embedding");
  // Passes the column's own error on, though the three readers below only test for failure and
  // drop the row.
  if (!bytes) return std::unexpected(bytes.error());
  return records::floats_from_blob(*bytes);
}
}  // namespace

std::optional<MemoryScore> read_memory_row(const records::Row& row, std::span<const float> query) {
  auto id = row.i64("id");
  auto e = embedding_of(row);
  auto source = row.text("source");
  auto confidence = row.f64("confidence");
  if (!id || !e || !source || !confidence) return std::nullopt;
  // A stored embedding whose length differs from the query's does not drop the row; it comes back
  // with similarity 0, so callers cannot tell it from an unrelated one by the score.
  return MemoryScore{*id, std::move(*source), *confidence, records::cosine_similarity(query, *e)};
}

std::optional<EmbeddingScore> read_embedding_row(const records::Row& row, std::span<const float> query) {
  auto id = row.i64("id");
  auto e = embedding_of(row);
  // Only these two columns are needed, so a row with an unreadable source or confidence can still
  // be scored here.
  if (!id || !e) return std::nullopt;
  return EmbeddingScore{*id, records::cosine_similarity(query, *e)};
}

std::optional<LabelledScore> read_labelled_embedding_row(const records::Row& row, std::span<const float> query) {
  auto e = embedding_of(row);
  auto intent = row.text("intent");
  if (!e || !intent) return std::nullopt;
  // The intent text is moved into the result, so the score does not depend on the row after the
  // statement steps on.
  return LabelledScore{records::cosine_similarity(query, *e), std::move(*intent)};
}

}  // namespace zembra::intent_memory
