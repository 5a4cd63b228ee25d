/*
 * Closes a chat turn's trace and stores its prompt audit through the shared runtime, in two
 * layers. The awaitable functions own their arguments and do the database work inside
 * run_blocking. Each spawn_ function packs its arguments into a callable that starts the matching
 * awaitable, so the caller's pool reference need not outlive the call.
 */
#include "query/turn_tasks.h"

#include "observability/observability.h"
#include "platform/runtime.h"

namespace zembra::query::pipeline {
namespace {

platform::Runtime& rt() { return platform::shared_runtime(); }

asio::awaitable<void> finish_trace(db::DbPool pool, std::string trace_id, const char* status, std::uint64_t total_ms) {
  // Capturing by reference works because the parameters live in this coroutine's frame, which
  // stays in place until the awaited call finishes. The status is a bare pointer and must outlast
  // the task; both callers pass string literals.
  co_await rt().run_blocking([&] {
    observability::complete_trace(pool, trace_id, status, static_cast<std::int64_t>(total_ms), 0);
  });
}

}  // namespace

asio::awaitable<void> finish_trace_completed(db::DbPool pool, std::string trace_id, std::uint64_t total_ms) {
  return finish_trace(std::move(pool), std::move(trace_id), "COMPLETED", total_ms);
}

asio::awaitable<void> finish_trace_failed(db::DbPool pool, std::string trace_id, std::uint64_t total_ms) {
  return finish_trace(std::move(pool), std::move(trace_id), "FAILED", total_ms);
}

asio::awaitable<void> audit_prompt(db::DbPool pool, std::string trace_id, std::string query, std::string raw_answer,
                                   std::vector<std::int64_t> chunk_ids) {
  co_await rt().run_blocking([&] {
    observability::record_prompt_audit(pool, trace_id, "user", query, std::nullopt, std::nullopt);
    std::optional<std::vector<std::int64_t>> ids;
    // The list can be moved out because this coroutine owns it and nothing reads it afterwards.
    if (!chunk_ids.empty()) ids = std::move(chunk_ids);
    observability::record_prompt_audit(pool, trace_id, "assistant", raw_answer, std::nullopt, std::move(ids));
  });
}

void spawn_finish_trace_completed(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms) {
  // The callable is not mutable, so its captures are const and get copied into the coroutine's
  // by-value parameters; the running task then holds its own values.
  rt().spawn([pool, trace_id = std::move(trace_id), total_ms]() { return finish_trace_completed(pool, trace_id, total_ms); });
}

void spawn_finish_trace_failed(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms) {
  rt().spawn([pool, trace_id = std::move(trace_id), total_ms]() { return finish_trace_failed(pool, trace_id, total_ms); });
}

void spawn_audit_prompt(const db::DbPool& pool, std::string trace_id, std::string query, std::string raw_answer,
                        std::vector<std::int64_t> chunk_ids) {
  rt().spawn([pool, trace_id = std::move(trace_id), query = std::move(query), raw_answer = std::move(raw_answer),
              chunk_ids = std::move(chunk_ids)]() { return audit_prompt(pool, trace_id, query, raw_answer, chunk_ids); });
}

}  // namespace zembra::query::pipeline
