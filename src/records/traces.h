#pragma once
// Records of traces and diagnostics: the trace list, the stored thought-trace steps and the prompt-audit
// rows as the trace viewer and the Replay API serve them, and two fields of the live thought-trace step.
//
//   auto traces = diagnostics::trace_rows_to_json(stmt);   // Result<json> array, one object per row
//   observability::serialize_budget_status_field(w, records::BudgetStatus::Throttled);  // "budget_status":"THROTTLED"
//
// The row readers never fail on a row: a column that does not decode takes "", null or 0 (a hop's
// payload: null). Only a failing step of the statement is returned. Objects are JSON maps (keys in byte
// order).
#include <span>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/record.h"
#include "records/row.h"

namespace zembra::records {

enum class BudgetStatus { Normal, Throttled, Degraded };
constexpr auto enum_description(std::type_identity<BudgetStatus>) {
  return enumeration<BudgetStatus>("BudgetStatus", variant(BudgetStatus::Normal, "NORMAL"),
                                   variant(BudgetStatus::Throttled, "THROTTLED"),
                                   variant(BudgetStatus::Degraded, "DEGRADED"));
}

}  // namespace zembra::records

namespace zembra::diagnostics {

// trace_id, session_id, intent, model_id, status, started_at (text), completed_at (optional text),
// total_ms (optional integer).
Result<nlohmann::json> trace_rows_to_json(sqlite3_stmt* stmt);
// The same eight members plus input_tokens and output_tokens (optional integers): a trace in detail.
Result<nlohmann::json> trace_detail_rows_to_json(sqlite3_stmt* stmt);
// hop_seq (integer), hop_type (text), payload (text parsed as JSON; null when it does not parse),
// elapsed_ms (optional integer), created_at (text).
Result<nlohmann::json> hop_rows_to_json(sqlite3_stmt* stmt);
// role, content_hash (text), token_count (optional integer), rag_chunk_ids (optional text, not parsed),
// created_at (text).
Result<nlohmann::json> audit_rows_to_json(sqlite3_stmt* stmt);

}  // namespace zembra::diagnostics

namespace zembra::observability {

// Writes the member "budget_status" (key included) into the object being written.
void serialize_budget_status_field(records::JsonWriter& w, records::BudgetStatus value);
// Writes the member "scores": the floats in order, each the shortest text of its 32-bit value, null when
// not finite.
void serialize_scores_field(records::JsonWriter& w, std::span<const float> scores);

}  // namespace zembra::observability
