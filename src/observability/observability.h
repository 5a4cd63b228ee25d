#pragma once
// Answer traces: one `traces` row per routed chat question, its thought hops (sent live to the UI as
// `thought-trace` and stored in `trace_hops`), the trace's completion and the hashed prompt audit.
// Every write is fire and forget: a failing trace write never fails, delays or changes an answer.
//
//   std::string id = observability::start_trace(pool, session_id, "SEARCH", model);
//   observability::emit_thought_hop(window, pool, id, hop_seq++,
//       observability::IntentClassified{observability::TraceIntent::Search, 0.5f, "default", 12});
//   observability::complete_trace(pool, id, "COMPLETED", total_ms, 0);   // blocking; spawn it
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "platform/events.h"
#include "records/traces.h"

namespace zembra::observability {

// The intent a hop reports; written "SEARCH", "ACTION", "CHAT", "OVERLAY_CREATION".
enum class TraceIntent { Search, Action, Chat, OverlayCreation };
std::string_view trace_intent_text(TraceIntent intent);

using records::BudgetStatus;

struct IntentClassified {
  TraceIntent intent = TraceIntent::Search;
  float confidence = 0;
  std::string classifier;
  std::uint32_t elapsed_ms = 0;
};
struct RagQueryIssued {
  std::string query_hash;
  std::uint8_t top_k = 0;
  float threshold = 0;
};
struct RagResultReceived {
  std::vector<std::int64_t> chunk_ids;
  std::vector<float> scores;
  std::uint32_t elapsed_ms = 0;
};
struct ToolCallEmitted {
  std::string tool_id;
  std::string args_schema_hash;
  bool requires_confirmation = false;
};
struct ToolResultReceived {
  std::string tool_id;
  bool success = false;
  std::uint32_t output_bytes = 0;
  std::uint32_t elapsed_ms = 0;
};
struct HallucinationDetected {
  std::string claim_hash;
  std::uint8_t retry_count = 0;
};
struct ModelSwitched {
  std::string from_model;
  std::string to_model;
  std::string reason;
};
struct Completed {
  std::uint32_t total_ms = 0;
  std::uint32_t output_tokens = 0;
  BudgetStatus budget_status = BudgetStatus::Normal;
};

// One reasoning step of a trace, in the variants' declaration order.
using ThoughtHop = std::variant<IntentClassified, RagQueryIssued, RagResultReceived, ToolCallEmitted,
                                ToolResultReceived, HallucinationDetected, ModelSwitched, Completed>;

// "INTENT_CLASSIFIED", "RAG_QUERY_ISSUED", ..., "COMPLETED".
std::string_view hop_type(const ThoughtHop& hop);

// The hop's compact JSON: "hop_type" first, then the variant's fields in order; floats in their shortest
// round-trip form, null when not finite. The same text goes to the UI and to the store.
Result<std::string> serialize_hop(const ThoughtHop& hop);

// A new version-4 UUID; inserts the row (status 'RUNNING') and returns the id, also when the insert fails
// (dropped without a log line). Blocking.
std::string start_trace(const db::DbPool& pool, std::string_view session_id, std::string_view intent,
                        std::string_view model_id);
// The insert of start_trace for an id made by the caller; the outcome is dropped. Blocking.
void insert_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view session_id,
                  std::string_view intent, std::string_view model_id);

// Sends the hop to every window as `thought-trace` (a failure: WARN "Failed to emit thought-trace IPC
// event: {}"), then spawns persist_hop with its JSON. Does not wait and never fails. `events` may be null
// (no window: nothing is sent, the hop is still stored).
void emit_thought_hop(platform::EventSink* events, const db::DbPool& pool, std::string trace_id,
                      std::uint32_t hop_seq, const ThoughtHop& hop);

// Inserts one trace_hops row; a failure is dropped without a log line. Blocking.
void persist_hop(const db::DbPool& pool, std::string_view trace_id, std::uint32_t hop_seq,
                 std::string_view hop_type, std::string_view payload);

// Sets the final status, completed_at, total_ms and output_tokens; failures are dropped. Blocking.
void complete_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view status,
                    std::int64_t total_ms, std::int64_t output_tokens);

// One prompt_audit row with the BLAKE3 of the content, unless observability_config says audit_enabled
// is something other than exactly "true" (no row or a failed read: enabled). Failures are dropped.
// Blocking.
void record_prompt_audit(const db::DbPool& pool, std::string_view trace_id, std::string_view role,
                         std::string_view content, std::optional<std::int64_t> token_count,
                         std::optional<std::vector<std::int64_t>> rag_chunk_ids);

}  // namespace zembra::observability
