/*
 * Records what happens during a model request: a trace row, its sequence of hops and hashed prompt
 * audits. A trace is started with status RUNNING, hops are emitted under its id, and completion
 * fills in the totals. Each hop is serialised once to JSON, and that text goes both to the event
 * sink and to a background database insert. The results of the database writes are discarded, so a
 * failed write is not reported to the caller.
 */
#include "observability/observability.h"

#include <array>
#include <exception>
#include <type_traits>

#include "platform/log.h"
#include "platform/runtime.h"
#include "records/json_writer.h"
#include "util/blake3.h"
#include "util/uuid.h"

namespace zembra::observability {
namespace {

constexpr const char* kModule = "observability";

// Shared by the hop payloads and the prompt audit, so both hold ids in the same form; an empty
// list gives [].
void write_ids(records::JsonWriter& w, const std::vector<std::int64_t>& ids) {
  w.begin_array();
  for (auto id : ids) w.integer(id);
  w.end_array();
}

// One "key": value member, written by the value's type.
template <class T>
void field(records::JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  // bool has to be tested first, because std::is_unsigned_v<bool> is true and a flag would
  // otherwise go to the integer writer. The last branch takes every remaining type as text, so a
  // new member of, say, a signed integer type needs its own branch.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    write_ids(w, value);
  } else {
    w.string(value);
  }
}

// The members in the order given: key, value, key, value, ...
template <class T, class... Rest>
void fields(records::JsonWriter& w, std::string_view key, const T& value, const Rest&... rest) {
  // Writes one pair and recurses on the rest: "a", 1u, "b", true writes a, then calls itself with
  // "b", true, and stops when nothing is left.
  field(w, key, value);
  if constexpr (sizeof...(rest) > 0) fields(w, rest...);
}

// One overload per hop type, chosen through std::visit in serialize_hop. A new type in the variant
// does not compile until it has an overload here. The key names are what the event's receiver and
// the stored payload see, so renaming one changes both.
void write_fields(records::JsonWriter& w, const IntentClassified& h) {
  fields(w, "intent", trace_intent_text(h.intent), "confidence", h.confidence, "classifier", h.classifier,
         "elapsed_ms", h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const RagQueryIssued& h) {
  fields(w, "query_hash", h.query_hash, "top_k", h.top_k, "threshold", h.threshold);
}
void write_fields(records::JsonWriter& w, const RagResultReceived& h) {
  field(w, "chunk_ids", h.chunk_ids);
  // The scores have a serialiser of their own, so the fields around them are written singly to
  // keep this order.
  serialize_scores_field(w, h.scores);
  field(w, "elapsed_ms", h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const ToolCallEmitted& h) {
  fields(w, "tool_id", h.tool_id, "args_schema_hash", h.args_schema_hash, "requires_confirmation",
         h.requires_confirmation);
}
void write_fields(records::JsonWriter& w, const ToolResultReceived& h) {
  fields(w, "tool_id", h.tool_id, "success", h.success, "output_bytes", h.output_bytes, "elapsed_ms", h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const HallucinationDetected& h) {
  fields(w, "claim_hash", h.claim_hash, "retry_count", h.retry_count);
}
void write_fields(records::JsonWriter& w, const ModelSwitched& h) {
  fields(w, "from_model", h.from_model, "to_model", h.to_model, "reason", h.reason);
}
void write_fields(records::JsonWriter& w, const Completed& h) {
  fields(w, "total_ms", h.total_ms, "output_tokens", h.output_tokens);
  serialize_budget_status_field(w, h.budget_status);
}

}  // namespace

std::string_view trace_intent_text(TraceIntent intent) {
  switch (intent) {
    case TraceIntent::Search: return "SEARCH";
    case TraceIntent::Action: return "ACTION";
    case TraceIntent::Chat: return "CHAT";
    case TraceIntent::OverlayCreation: return "OVERLAY_CREATION";
  }
  // Reached only by a value outside the enumerators, which then counts as a search.
  return "SEARCH";
}

std::string_view hop_type(const ThoughtHop& hop) {
  // In the variant's order.
  static constexpr std::array<std::string_view, std::variant_size_v<ThoughtHop>> kNames = {
      "INTENT_CLASSIFIED",   "RAG_QUERY_ISSUED",       "RAG_RESULT_RECEIVED", "TOOL_CALL_EMITTED",
      "TOOL_RESULT_RECEIVED", "HALLUCINATION_DETECTED", "MODEL_SWITCHED",      "COMPLETED"};
  // The variant's index selects the name, so reordering the alternatives without reordering the
  // names would mislabel hops. A name too many fails to compile, but a missing one would leave an
  // empty text.
  return kNames[hop.index()];
}

// Builds one flat object with "hop_type" first, followed by the members of whichever alternative
// the hop holds.
Result<std::string> serialize_hop(const ThoughtHop& hop) {
  std::string out;
  records::JsonWriter w(out);
  w.begin_object();
  w.key("hop_type");
  w.string(hop_type(hop));
  std::visit([&](const auto& h) { write_fields(w, h); }, hop);
  w.end_object();
  // The writer takes text as it stands; a JSON reader must be able to take it back (a classifier or a
  // tool name with bytes that are not UTF-8 would not be).
  if (!nlohmann::json::accept(out)) return fail("the hop's text is not valid UTF-8");
  return out;
}

void insert_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view session_id,
                  std::string_view intent, std::string_view model_id) {
  (void)pool.execute(
      "INSERT INTO traces (trace_id, session_id, intent, model_id, status)\n         VALUES (?1, ?2, ?3, ?4, "
      "'RUNNING')",
      {trace_id, session_id, intent, model_id});
}

// The id comes back even when the insert failed. Later hops then carry an id without a trace row,
// and complete_trace updates nothing.
std::string start_trace(const db::DbPool& pool, std::string_view session_id, std::string_view intent,
                        std::string_view model_id) {
  std::string id = util::uuid_v4();
  insert_trace(pool, id, session_id, intent, model_id);
  return id;
}

// Sends the hop to the sink at once and leaves the insert to a background task. A null `events`
// skips only the sending; the hop is still stored.
void emit_thought_hop(platform::EventSink* events, const db::DbPool& pool, std::string trace_id,
                      std::uint32_t hop_seq, const ThoughtHop& hop) {
  auto json = serialize_hop(hop);
  if (events != nullptr) {
    try {
      if (json) {
        events->emit_text("thought-trace", *json, true);
      } else {
        // Thrown only to reach the handler below, so a hop that cannot be serialised and a sink
        // that throws are logged the same way.
        throw std::runtime_error(json.error().message);
      }
    } catch (const std::exception& e) {
      log::write(log::Level::Warn, kModule, fmt::format("Failed to emit thought-trace IPC event: {}", e.what()),
                 {log::Field("trace_id", trace_id)});
    } catch (...) {
      log::write(log::Level::Warn, kModule, "Failed to emit thought-trace IPC event: unknown error",
                 {log::Field("trace_id", trace_id)});
    }
  }
  // Checked apart from the sending, because without a sink this is the only report of the failure.
  // No row is written for such a hop.
  if (!json) {
    log::warn(kModule, "Failed to serialise ThoughtHop for DB: {}", json.error().message);
    return;
  }
  // The task can outlive this call, so it captures its own copies and not the reference to `hop`.
  // The moves come last because the log calls above still use `trace_id` and `json`. Nothing here
  // waits for the insert, so `hop_seq`, not insertion order, gives the order of the hops.
  platform::shared_runtime().spawn([pool, trace_id = std::move(trace_id), hop_seq, type = std::string(hop_type(hop)),
                                    payload = std::move(*json)]() -> asio::awaitable<void> {
    // The database call blocks, so it is handed to run_blocking instead of being made directly in
    // the coroutine.
    co_await platform::shared_runtime().run_blocking(
        [&] { persist_hop(pool, trace_id, hop_seq, type, payload); });
  });
}

// `hop_seq` is bound as a signed 32-bit number, which keeps its value up to 2147483647.
void persist_hop(const db::DbPool& pool, std::string_view trace_id, std::uint32_t hop_seq, std::string_view hop_type,
                 std::string_view payload) {
  (void)pool.execute("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES (?1, ?2, ?3, ?4)",
                     {trace_id, static_cast<std::int32_t>(hop_seq), hop_type, payload});
}

// Matches by `trace_id` alone: an unknown id changes no row, and a second call overwrites the
// first call's status, time and totals.
void complete_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view status, std::int64_t total_ms,
                    std::int64_t output_tokens) {
  (void)pool.execute(
      "UPDATE traces\n         SET status = ?1, completed_at = CURRENT_TIMESTAMP,\n             total_ms = ?2, "
      "output_tokens = ?3\n         WHERE trace_id = ?4",
      {status, total_ms, output_tokens, trace_id});
}

// Stores a BLAKE3 hash of the content, not the text, so equal prompts can be matched without
// keeping what was said.
void record_prompt_audit(const db::DbPool& pool, std::string_view trace_id, std::string_view role,
                         std::string_view content, std::optional<std::int64_t> token_count,
                         std::optional<std::vector<std::int64_t>> rag_chunk_ids) {
  auto setting = pool.query_value("SELECT value FROM observability_config WHERE key = 'audit_enabled'");
  // Auditing is on unless a stored setting says otherwise: a missing row or a failed read still
  // records. A row that exists must hold exactly the text "true"; "TRUE", NULL or the number 1
  // turn it off.
  if (setting && *setting && !((*setting)->is_text() && (*setting)->as_text() == "true")) return;
  // Keeps two cases apart: no list given leaves this without a value, while an empty list becomes
  // the text [].
  std::optional<std::string> ids_text;
  if (rag_chunk_ids) {
    std::string out;
    records::JsonWriter w(out);
    write_ids(w, *rag_chunk_ids);
    ids_text = std::move(out);
  }
  (void)pool.execute(
      "INSERT INTO prompt_audit (trace_id, role, content_hash, token_count, rag_chunk_ids) VALUES (?1, ?2, ?3, ?4, ?5)",
      {trace_id, role, util::blake3_hex(content), token_count, ids_text});
}

}  // namespace zembra::observability
