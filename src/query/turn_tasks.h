#pragma once
// The tasks a chat turn starts and never waits for: the trace's completion and the prompt audit. Each
// owns its pool handle and runs its statements on the blocking pool; failures stay inside the task.
//
//   query::pipeline::spawn_finish_trace_completed(pool, trace_id, total_ms);
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"

namespace zembra::query::pipeline {

// complete_trace with "COMPLETED" / "FAILED", total_ms and output_tokens 0.
asio::awaitable<void> finish_trace_completed(db::DbPool pool, std::string trace_id, std::uint64_t total_ms);
asio::awaitable<void> finish_trace_failed(db::DbPool pool, std::string trace_id, std::uint64_t total_ms);

// Two prompt_audit rows, the second after the first: 'user' with the corrected text and no chunk ids,
// then 'assistant' with the raw answer and the chunk ids (none when the list is empty).
asio::awaitable<void> audit_prompt(db::DbPool pool, std::string trace_id, std::string query, std::string raw_answer,
                                   std::vector<std::int64_t> chunk_ids);

// The same started on the shared runtime.
void spawn_finish_trace_completed(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms);
void spawn_finish_trace_failed(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms);
void spawn_audit_prompt(const db::DbPool& pool, std::string trace_id, std::string query, std::string raw_answer,
                        std::vector<std::int64_t> chunk_ids);

}  // namespace zembra::query::pipeline
