#pragma once
// Records of chat, memory, tasks and overlays: the task and persona records the UI receives, the chat
// message and session objects built from rows, the text lines and prompt messages read from chat rows,
// the scored intent-memory rows, and the messaging-service chats rendered into the prompt.
//
//   std::string t = task_queue::serialize_task_record(task);        // keys in declaration order
//   auto msgs = chat::history_rows_to_json(stmt);                   // Result<json> array, row order
//   auto line = query::semantic::read_transcript_line(records::Row(stmt));   // "USER: hi"
//   auto hit = intent_memory::read_memory_row(records::Row(stmt), query_vector);
//
// Row functions take a prepared statement, step it to its end and read every row by column name; the
// objects built from rows are JSON maps (keys written in byte order). Embedding columns accept BLOB or
// TEXT (the stored bytes) and are read as little-endian 32-bit floats.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.h"
#include "records/row.h"

namespace zembra::records {

// One task of the task queue as task_get / task_list return it.
struct TaskRecord {
  std::string id;
  std::string task_type;
  std::optional<std::string> payload;
  std::string status;  // the state name as the queue stores it
  std::int64_t priority = 0;
  std::int64_t step_index = 0;
  std::int64_t max_steps = 0;
  std::int64_t retry_count = 0;
  std::optional<std::string> dead_letter_reason;
  std::optional<std::string> error_msg;
  std::string created_at;
  std::optional<std::string> completed_at;
  bool operator==(const TaskRecord&) const = default;
};
constexpr auto record_description(std::type_identity<TaskRecord>) {
  return record<TaskRecord>(
      "TaskRecord", field("id", &TaskRecord::id), field("task_type", &TaskRecord::task_type),
      field("payload", &TaskRecord::payload), field("status", &TaskRecord::status),
      field("priority", &TaskRecord::priority), field("step_index", &TaskRecord::step_index),
      field("max_steps", &TaskRecord::max_steps), field("retry_count", &TaskRecord::retry_count),
      field("dead_letter_reason", &TaskRecord::dead_letter_reason), field("error_msg", &TaskRecord::error_msg),
      field("created_at", &TaskRecord::created_at), field("completed_at", &TaskRecord::completed_at));
}

// One assistant persona as overlay_list returns it. The two JSON columns pass through as strings.
struct Overlay {
  std::string id;
  std::string name;
  std::string system_prompt;
  bool is_active = false;
  std::optional<double> temperature;  // not finite -> written as null
  std::optional<std::string> allowed_tools;
  std::optional<std::string> rag_weight_bias;
  bool operator==(const Overlay&) const = default;
};
constexpr auto record_description(std::type_identity<Overlay>) {
  return record<Overlay>("Overlay", field("id", &Overlay::id), field("name", &Overlay::name),
                         field("system_prompt", &Overlay::system_prompt), field("is_active", &Overlay::is_active),
                         field("temperature", &Overlay::temperature), field("allowed_tools", &Overlay::allowed_tools),
                         field("rag_weight_bias", &Overlay::rag_weight_bias));
}

// Embedding similarity of the intent-memory readers: 0 when the lengths differ or are 0, or when either
// vector is all zero; else dot / (|q| |e|), in 32-bit floats.
float cosine_similarity(std::span<const float> q, std::span<const float> e);
// Squared Euclidean distance over the shorter length, in 32-bit floats in index order, no square root.
float squared_distance(std::span<const float> q, std::span<const float> e);

// One element of the messaging service's recent chats: only these three members are read, each any JSON
// value; a missing member (or an element that is not an object) reads as null.
struct RecentChat {
  nlohmann::json name;
  nlohmann::json unread;
  nlohmann::json conversation;
};
std::vector<RecentChat> recent_chats_from(const nlohmann::json& list);

}  // namespace zembra::records

namespace zembra::task_queue {
std::string serialize_task_record(const records::TaskRecord& task);
}  // namespace zembra::task_queue

namespace zembra::overlays {
std::string serialize_overlay(const records::Overlay& overlay);
}  // namespace zembra::overlays

namespace zembra::chat {

// get_chat_history: role, content, model_used (optional), timestamp, is_archived; every column must decode.
Result<nlohmann::json> history_rows_to_json(sqlite3_stmt* stmt);
// load_session: role, content, model_used, ts (written as "timestamp"), is_archived; a column that does
// not decode takes "", null or false.
Result<nlohmann::json> session_messages_to_json(sqlite3_stmt* stmt);
// get_chat_sessions: session_id (optional), title, msg_count (as "count"), ts, is_pinned, session_type
// ("chat" when missing or undecodable); other undecodable columns take null, "", 0, false.
Result<nlohmann::json> session_rows_to_json(sqlite3_stmt* stmt);
// get_archived_sessions: session_id, title, msg_count, ts; is_pinned always false, no session_type.
Result<nlohmann::json> archived_session_rows_to_json(sqlite3_stmt* stmt);

}  // namespace zembra::chat

namespace zembra::query::semantic {
// "USER: {content}" / "ASSISTANT: {content}" for rows whose role is exactly "user" / "assistant";
// nothing for other roles or when a column does not decode.
std::optional<std::string> read_transcript_line(const records::Row& row);
}  // namespace zembra::query::semantic

namespace zembra::query::pipeline {
// {"content": ..., "role": ...} for rows whose role is exactly "user" or "assistant"; nothing otherwise.
std::optional<nlohmann::json> read_history_row(const records::Row& row);
// "Chat: {name} ({unread} unread)\n{conversation}", each value as compact JSON (null when missing).
std::vector<std::string> format_messaging_chat(const std::vector<records::RecentChat>& chats);
}  // namespace zembra::query::pipeline

namespace zembra::intent_memory {

struct MemoryScore {
  std::int64_t id = 0;
  std::string source;
  double confidence = 0;
  float similarity = 0;
};
struct EmbeddingScore {
  std::int64_t id = 0;
  float similarity = 0;
};
struct LabelledScore {
  float similarity = 0;
  std::string intent;
};

// Columns id (integer), embedding (blob), source (text), confidence (real); nothing when one fails.
std::optional<MemoryScore> read_memory_row(const records::Row& row, std::span<const float> query);
// Columns id, embedding.
std::optional<EmbeddingScore> read_embedding_row(const records::Row& row, std::span<const float> query);
// Columns embedding, intent.
std::optional<LabelledScore> read_labelled_embedding_row(const records::Row& row, std::span<const float> query);

}  // namespace zembra::intent_memory
