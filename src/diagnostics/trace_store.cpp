/*
 * Runs fixed SQL statements against the trace tables and turns their rows into JSON text. Every
 * query goes through one helper that borrows a connection, prepares, binds and converts, and
 * returns an empty optional when one of these steps fails. The public functions choose what stands
 * in for that result. No state is kept between calls.
 */
#include "diagnostics/trace_store.h"

#include <nlohmann/json.hpp>

#include "db/row_statement.h"
#include "records/traces.h"

namespace zembra::diagnostics {
namespace {

using nlohmann::json;

// ORDER BY started_at resolves to the alias, so rows sort by the datetime() text in whole seconds,
// and traces begun within the same second have no fixed order. The literal 50 must stay equal to
// kTraceListLimit.
constexpr const char* kListSql =
    "SELECT trace_id, session_id, intent, model_id, status, datetime(started_at) AS started_at, "
    "datetime(completed_at) AS completed_at, total_ms FROM traces ORDER BY started_at DESC LIMIT 50";
constexpr const char* kTraceSql =
    "SELECT trace_id, session_id, intent, model_id, status, datetime(started_at) AS started_at, "
    "datetime(completed_at) AS completed_at, total_ms, input_tokens, output_tokens FROM traces "
    "WHERE trace_id = ?1 LIMIT 1";
constexpr const char* kHopsSql =
    "SELECT hop_seq, hop_type, payload, elapsed_ms, datetime(created_at) AS created_at FROM trace_hops "
    "WHERE trace_id = ?1 ORDER BY hop_seq ASC";
constexpr const char* kAuditSql =
    "SELECT role, content_hash, token_count, rag_chunk_ids, datetime(created_at) AS created_at FROM prompt_audit "
    "WHERE trace_id = ?1 ORDER BY created_at ASC";

// Runs one query (with the trace id bound as ?1 when given) and converts its rows; any failure: nothing.
template <class Convert>
std::optional<json> rows(const db::DbPool& pool, const char* sql, std::optional<std::string_view> id,
                         Convert convert) {
  // Declared before the statement, so the statement is destroyed first and the connection goes
  // back only after that.
  auto conn = pool.acquire();
  if (!conn) return std::nullopt;
  auto st = db::RowStatement::prepare(**conn, sql);
  if (!st) return std::nullopt;
  if (id && !st->bind_text(1, *id)) return std::nullopt;
  auto out = convert(st->get());
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Pretty text, or `fallback` when the value cannot be written (text that is not UTF-8).
std::string pretty(const json& value, const char* fallback) {
  try {
    return value.dump(2);
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

std::string list_traces(const db::DbPool& pool) {
  auto list = rows(pool, kListSql, std::nullopt, diagnostics::trace_rows_to_json);
  return pretty(list ? *list : json::array(), "[]");
}

std::string trace_not_found(std::string_view trace_id) {
  json o = json::object();
  o["error"] = "trace not found";
  o["trace_id"] = std::string(trace_id);
  // The default strict handler would throw on bytes that are not UTF-8, and nothing here catches
  // it.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string get_trace_detail(const db::DbPool& pool, std::string_view trace_id) {
  auto trace = rows(pool, kTraceSql, trace_id, diagnostics::trace_detail_rows_to_json);
  // The emptiness test also guards the [0] below.
  if (!trace || trace->empty()) return trace_not_found(trace_id);
  auto hops = rows(pool, kHopsSql, trace_id, diagnostics::hop_rows_to_json);
  auto audit = rows(pool, kAuditSql, trace_id, diagnostics::audit_rows_to_json);
  json detail = json::object();
  detail["trace"] = std::move((*trace)[0]);
  // A failed hop or audit query empties only its own member; the trace is still returned.
  detail["hops"] = hops ? std::move(*hops) : json::array();
  detail["audit"] = audit ? std::move(*audit) : json::array();
  return pretty(detail, "{}");
}

}  // namespace zembra::diagnostics
