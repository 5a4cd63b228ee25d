/*
 * Reads trace, hop and audit rows from a prepared statement and returns them as JSON arrays. Each
 * row struct has a lenient mapping that read_row uses to fill it, and a converter then builds the
 * JSON object; the statement is stepped to its end on the way. Trace details combine two structs
 * read from the same row. The last two functions work apart from this, writing single members
 * straight to a JsonWriter.
 */
#include "records/traces.h"

#include <optional>
#include <string>

namespace zembra::records {
namespace {

struct TraceRow {
  std::string trace_id, session_id, intent, model_id, status, started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> total_ms;
};
// Must stay in the same namespace as TraceRow, because read_row finds it through
// argument-dependent lookup. Columns are matched by name, so their order in the query is free, but
// a renamed column gives empty values rather than an error.
constexpr auto row_description(std::type_identity<TraceRow>) {
  return row_mapping<TraceRow>(RowMode::Lenient, column("trace_id", &TraceRow::trace_id),
                               column("session_id", &TraceRow::session_id), column("intent", &TraceRow::intent),
                               column("model_id", &TraceRow::model_id), column("status", &TraceRow::status),
                               column("started_at", &TraceRow::started_at),
                               column("completed_at", &TraceRow::completed_at),
                               column("total_ms", &TraceRow::total_ms));
}

// Holds just the columns that the detail view adds, so TraceRow can serve both the list and the
// detail.
struct TraceTokensRow {
  std::optional<std::int64_t> input_tokens, output_tokens;
};
constexpr auto row_description(std::type_identity<TraceTokensRow>) {
  return row_mapping<TraceTokensRow>(RowMode::Lenient, column("input_tokens", &TraceTokensRow::input_tokens),
                                     column("output_tokens", &TraceTokensRow::output_tokens));
}

// A NULL hop_seq reads as 0, while a NULL elapsed_ms stays absent and is later written as null.
struct HopRow {
  std::int64_t hop_seq = 0;
  std::string hop_type;
  std::string payload;
  std::optional<std::int64_t> elapsed_ms;
  std::string created_at;
};
constexpr auto row_description(std::type_identity<HopRow>) {
  return row_mapping<HopRow>(RowMode::Lenient, column("hop_seq", &HopRow::hop_seq),
                             column("hop_type", &HopRow::hop_type), column("payload", &HopRow::payload),
                             column("elapsed_ms", &HopRow::elapsed_ms), column("created_at", &HopRow::created_at));
}

struct AuditRow {
  std::string role, content_hash;
  std::optional<std::int64_t> token_count;
  std::optional<std::string> rag_chunk_ids;
  std::string created_at;
};
constexpr auto row_description(std::type_identity<AuditRow>) {
  return row_mapping<AuditRow>(RowMode::Lenient, column("role", &AuditRow::role),
                               column("content_hash", &AuditRow::content_hash),
                               column("token_count", &AuditRow::token_count),
                               column("rag_chunk_ids", &AuditRow::rag_chunk_ids),
                               column("created_at", &AuditRow::created_at));
}

// Keeps the key in the object with an explicit null when there is no value, so an absent number is
// not mistaken for 0.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace
}  // namespace zembra::records

namespace zembra::diagnostics {

using namespace zembra::records;

namespace {

// Shared by the list and the detail reader, so a member added here appears in both.
nlohmann::json trace_to_json(const TraceRow& t) {
  nlohmann::json o = nlohmann::json::object();
  o["trace_id"] = t.trace_id;
  o["session_id"] = t.session_id;
  o["intent"] = t.intent;
  o["model_id"] = t.model_id;
  o["status"] = t.status;
  o["started_at"] = t.started_at;
  o["completed_at"] = opt(t.completed_at);
  o["total_ms"] = opt(t.total_ms);
  return o;
}

}  // namespace

// All rows are first read into a vector and then converted, so the whole result is in memory at
// once. A failing step returns the error without a partial array.
Result<nlohmann::json> trace_rows_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<TraceRow>(stmt, trace_to_json);
}

// Steps the rows itself because rows_to_json_array reads a single record type per row. Both
// structs are read inside the callback, while the statement still stands on that row.
Result<nlohmann::json> trace_detail_rows_to_json(sqlite3_stmt* stmt) {
  nlohmann::json out = nlohmann::json::array();
  auto r = for_each_row(stmt, [&](const Row& row) -> Result<void> {
    auto trace = read_row<TraceRow>(row);
    auto tokens = read_row<TraceTokensRow>(row);
    // With lenient mappings read_row replaces failed columns and returns a value, so these checks
    // take effect only if a mapping becomes strict.
    if (!trace) return std::unexpected(trace.error());
    if (!tokens) return std::unexpected(tokens.error());
    nlohmann::json o = trace_to_json(*trace);
    o["input_tokens"] = opt(tokens->input_tokens);
    o["output_tokens"] = opt(tokens->output_tokens);
    out.push_back(std::move(o));
    return {};
  });
  // Rows gathered before the failure are dropped with out.
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<nlohmann::json> hop_rows_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<HopRow>(stmt, [](const HopRow& h) {
    nlohmann::json o = nlohmann::json::object();
    o["hop_seq"] = h.hop_seq;
    o["hop_type"] = h.hop_type;
    // The payload is embedded as JSON, not as quoted text: a stored {"a":1} becomes a nested
    // object. A NULL column, malformed text and a stored null all end as null and cannot be told
    // apart in the output.
    auto parsed = from_json<nlohmann::json>(h.payload);  // the empty text does not parse either
    o["payload"] = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
    o["elapsed_ms"] = opt(h.elapsed_ms);
    o["created_at"] = h.created_at;
    return o;
  });
}

Result<nlohmann::json> audit_rows_to_json(sqlite3_stmt* stmt) {
  return rows_to_json_array<AuditRow>(stmt, [](const AuditRow& a) {
    nlohmann::json o = nlohmann::json::object();
    o["role"] = a.role;
    o["content_hash"] = a.content_hash;
    o["token_count"] = opt(a.token_count);
    // Unlike a hop's payload this stays text: a stored [1,2] is written as the string "[1,2]",
    // which the receiver has to parse.
    o["rag_chunk_ids"] = opt(a.rag_chunk_ids);
    o["created_at"] = a.created_at;
    return o;
  });
}

}  // namespace zembra::diagnostics

namespace zembra::observability {

// The text comes from the enumeration's description, so changing a variant's text there changes
// this output too. The caller opens and closes the surrounding object.
void serialize_budget_status_field(records::JsonWriter& w, records::BudgetStatus value) {
  w.key("budget_status");
  records::write(w, value);
}

// An empty span still writes the key, with an empty array as its value.
void serialize_scores_field(records::JsonWriter& w, std::span<const float> scores) {
  w.key("scores");
  w.begin_array();
  for (float s : scores) w.f32(s);
  w.end_array();
}

}  // namespace zembra::observability
