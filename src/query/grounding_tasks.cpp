// The tasks the grounding stages start and never wait for: the ground-truth audit and trace completion,
// and the trace completion of a cache hit. Each owns its pool handle and runs on the blocking pool;
// failures stay inside (the observability writes drop them).
#include "observability/observability.h"
#include "platform/runtime.h"
#include "query/ground_truth.h"
#include "query/semantic_cache.h"

namespace zembra::query::pipeline {

namespace {
platform::Runtime& rt() { return platform::shared_runtime(); }
}  // namespace

asio::awaitable<void> audit_ground_truth_prompt(db::DbPool pool, std::string trace_id, std::string query,
                                                std::string answer) {
  co_await rt().run_blocking([&] {
    observability::record_prompt_audit(pool, trace_id, "user", query, std::nullopt, std::nullopt);
    observability::record_prompt_audit(pool, trace_id, "assistant", answer, std::nullopt, std::nullopt);
  });
}

asio::awaitable<void> finish_ground_truth_trace(db::DbPool pool, std::string trace_id, std::uint64_t total_ms) {
  co_await rt().run_blocking([&] {
    observability::complete_trace(pool, trace_id, "COMPLETED", static_cast<std::int64_t>(total_ms), 0);
  });
}

asio::awaitable<void> finish_trace_cache_hit(db::DbPool pool, std::string trace_id, std::uint64_t total_ms) {
  co_await rt().run_blocking([&] {
    observability::complete_trace(pool, trace_id, "CACHE_HIT", static_cast<std::int64_t>(total_ms), 0);
  });
}

void spawn_audit_ground_truth_prompt(const db::DbPool& pool, std::string trace_id, std::string query,
                                     std::string answer) {
  rt().spawn([pool, trace_id = std::move(trace_id), query = std::move(query), answer = std::move(answer)]() {
    return audit_ground_truth_prompt(pool, trace_id, query, answer);
  });
}

void spawn_finish_ground_truth_trace(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms) {
  rt().spawn([pool, trace_id = std::move(trace_id), total_ms]() {
    return finish_ground_truth_trace(pool, trace_id, total_ms);
  });
}

void spawn_finish_trace_cache_hit(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms) {
  rt().spawn([pool, trace_id = std::move(trace_id), total_ms]() { return finish_trace_cache_hit(pool, trace_id, total_ms); });
}

}  // namespace zembra::query::pipeline
