#include "observability/observability.h"

#include <exception>

#include "platform/log.h"
#include "platform/runtime.h"
#include "records/json_writer.h"
#include "util/blake3.h"
#include "util/uuid.h"

namespace zembra::observability {
namespace {

constexpr const char* kModule = "observability";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void write_fields(records::JsonWriter& w, const IntentClassified& h) {
  w.key("intent");
  w.string(trace_intent_text(h.intent));
  w.key("confidence");
  w.f32(h.confidence);
  w.key("classifier");
  w.string(h.classifier);
  w.key("elapsed_ms");
  w.unsigned_integer(h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const RagQueryIssued& h) {
  w.key("query_hash");
  w.string(h.query_hash);
  w.key("top_k");
  w.unsigned_integer(h.top_k);
  w.key("threshold");
  w.f32(h.threshold);
}
void write_fields(records::JsonWriter& w, const RagResultReceived& h) {
  w.key("chunk_ids");
  w.begin_array();
  for (auto id : h.chunk_ids) w.integer(id);
  w.end_array();
  serialize_scores_field(w, h.scores);
  w.key("elapsed_ms");
  w.unsigned_integer(h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const ToolCallEmitted& h) {
  w.key("tool_id");
  w.string(h.tool_id);
  w.key("args_schema_hash");
  w.string(h.args_schema_hash);
  w.key("requires_confirmation");
  w.boolean(h.requires_confirmation);
}
void write_fields(records::JsonWriter& w, const ToolResultReceived& h) {
  w.key("tool_id");
  w.string(h.tool_id);
  w.key("success");
  w.boolean(h.success);
  w.key("output_bytes");
  w.unsigned_integer(h.output_bytes);
  w.key("elapsed_ms");
  w.unsigned_integer(h.elapsed_ms);
}
void write_fields(records::JsonWriter& w, const HallucinationDetected& h) {
  w.key("claim_hash");
  w.string(h.claim_hash);
  w.key("retry_count");
  w.unsigned_integer(h.retry_count);
}
void write_fields(records::JsonWriter& w, const ModelSwitched& h) {
  w.key("from_model");
  w.string(h.from_model);
  w.key("to_model");
  w.string(h.to_model);
  w.key("reason");
  w.string(h.reason);
}
void write_fields(records::JsonWriter& w, const Completed& h) {
  w.key("total_ms");
  w.unsigned_integer(h.total_ms);
  w.key("output_tokens");
  w.unsigned_integer(h.output_tokens);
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
  return "SEARCH";
}

std::string_view hop_type(const ThoughtHop& hop) {
  return std::visit(Overloaded{
                        [](const IntentClassified&) { return std::string_view("INTENT_CLASSIFIED"); },
                        [](const RagQueryIssued&) { return std::string_view("RAG_QUERY_ISSUED"); },
                        [](const RagResultReceived&) { return std::string_view("RAG_RESULT_RECEIVED"); },
                        [](const ToolCallEmitted&) { return std::string_view("TOOL_CALL_EMITTED"); },
                        [](const ToolResultReceived&) { return std::string_view("TOOL_RESULT_RECEIVED"); },
                        [](const HallucinationDetected&) { return std::string_view("HALLUCINATION_DETECTED"); },
                        [](const ModelSwitched&) { return std::string_view("MODEL_SWITCHED"); },
                        [](const Completed&) { return std::string_view("COMPLETED"); },
                    },
                    hop);
}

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

std::string start_trace(const db::DbPool& pool, std::string_view session_id, std::string_view intent,
                        std::string_view model_id) {
  std::string id = util::uuid_v4();
  insert_trace(pool, id, session_id, intent, model_id);
  return id;
}

void emit_thought_hop(platform::EventSink* events, const db::DbPool& pool, std::string trace_id,
                      std::uint32_t hop_seq, const ThoughtHop& hop) {
  auto json = serialize_hop(hop);
  if (events != nullptr) {
    try {
      if (json) {
        events->emit_text("thought-trace", *json, true);
      } else {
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
  if (!json) {
    log::warn(kModule, "Failed to serialise ThoughtHop for DB: {}", json.error().message);
    return;
  }
  platform::shared_runtime().spawn([pool, trace_id = std::move(trace_id), hop_seq, type = std::string(hop_type(hop)),
                                    payload = std::move(*json)]() -> asio::awaitable<void> {
    co_await platform::shared_runtime().run_blocking(
        [&] { persist_hop(pool, trace_id, hop_seq, type, payload); });
  });
}

void persist_hop(const db::DbPool& pool, std::string_view trace_id, std::uint32_t hop_seq, std::string_view hop_type,
                 std::string_view payload) {
  (void)pool.execute("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES (?1, ?2, ?3, ?4)",
                     {trace_id, static_cast<std::int32_t>(hop_seq), hop_type, payload});
}

void complete_trace(const db::DbPool& pool, std::string_view trace_id, std::string_view status, std::int64_t total_ms,
                    std::int64_t output_tokens) {
  (void)pool.execute(
      "UPDATE traces\n         SET status = ?1, completed_at = CURRENT_TIMESTAMP,\n             total_ms = ?2, "
      "output_tokens = ?3\n         WHERE trace_id = ?4",
      {status, total_ms, output_tokens, trace_id});
}

void record_prompt_audit(const db::DbPool& pool, std::string_view trace_id, std::string_view role,
                         std::string_view content, std::optional<std::int64_t> token_count,
                         std::optional<std::vector<std::int64_t>> rag_chunk_ids) {
  auto setting = pool.query_value("SELECT value FROM observability_config WHERE key = 'audit_enabled'");
  if (setting && *setting && !((*setting)->is_text() && (*setting)->as_text() == "true")) return;
  std::optional<std::string> ids_text;
  if (rag_chunk_ids) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_array();
    for (auto id : *rag_chunk_ids) w.integer(id);
    w.end_array();
    ids_text = std::move(out);
  }
  (void)pool.execute(
      "INSERT INTO prompt_audit (trace_id, role, content_hash, token_count, rag_chunk_ids) VALUES (?1, ?2, ?3, ?4, ?5)",
      {trace_id, role, util::blake3_hex(content), token_count, ids_text});
}

}  // namespace zembra::observability
