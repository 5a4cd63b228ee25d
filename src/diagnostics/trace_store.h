#pragma once
// The trace store read back as JSON text for the Replay API: the 50 newest traces, and one trace in
// detail with its hops and prompt-audit rows. Neither ever fails: a failed query reads as no rows (the
// list: []; the trace look-up: the not-found object; hops or audit rows: an empty array), and nothing is
// logged. Blocking: each query holds a pooled connection only while it runs.
//
//   std::string list = diagnostics::list_traces(pool);           // pretty-printed array
//   std::string one = diagnostics::get_trace_detail(pool, id);   // {"audit":[...],"hops":[...],"trace":{...}}
//
// Objects are written with their keys in byte order; pretty text indents two blanks per level, one
// member or element a line, ": " between key and value, an empty array as [].
#include <string>
#include <string_view>

#include "db/pool.h"

namespace zembra::diagnostics {

inline constexpr int kTraceListLimit = 50;

// The newest traces by started_at (eight members each, no token counts), at most kTraceListLimit.
std::string list_traces(const db::DbPool& pool);

// The trace with its hops (by hop_seq, each payload parsed as JSON) and audit rows (by created_at);
// when no trace has that id, the compact {"error":"trace not found","trace_id":<id>}.
std::string get_trace_detail(const db::DbPool& pool, std::string_view trace_id);

// The compact not-found object for an id (bytes that are not UTF-8 are written as U+FFFD).
std::string trace_not_found(std::string_view trace_id);

}  // namespace zembra::diagnostics
