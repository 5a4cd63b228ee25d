/*
 * Answers a repeated question from stored answers. The stage embeds the question, scans the newest
 * entries for a close enough vector, and on a hit writes the turn's rows and returns the stored
 * text. On a miss it hands the embedding back, so that the caller can store the fresh answer
 * without embedding again. Database reads and writes run through run_blocking, while the spawned
 * hit counter and entry store are not waited for and drop their errors.
 */
#include "query/semantic_cache.h"

#include <nlohmann/json.hpp>

#include "intent_memory/intent_memory.h"
#include "metrics/learning.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "query/live_context.h"
#include "query/turn.h"
#include "util/blake3.h"

namespace zembra::query::semantic {

namespace {
constexpr std::string_view kLog = "query::semantic";
}

std::optional<std::vector<float>> parse_cached_embedding(std::string_view text) {
  // With exceptions off, malformed text becomes a discarded value, which fails the array test
  // below like any other non-array.
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One bad element rejects the whole vector: "[0.1, null]" gives nothing, not a shortened
    // vector whose positions no longer line up.
    if (!e.is_number()) return std::nullopt;
    out.push_back(e.get<float>());
  }
  return out;
}

std::optional<CacheMatch> find_cache_hit(const db::DbPool& pool, std::span<const float> query) {
  // Equal whole-second times are ordered by row id, so the newest entry really comes first.
  auto rows = pool.query(
      "SELECT query_embedding, response, query_hash FROM semantic_cache\n                 ORDER BY created_at DESC, "
      "id DESC LIMIT 200");
  if (!rows) return std::nullopt;
  for (const db::Row& row : *rows) {
    if (!row[0].is_text()) continue;
    auto stored = parse_cached_embedding(row[0].as_text());
    if (!stored) continue;
    // The first entry over the threshold wins, not the closest: with 0.96 on the newest row and
    // 0.99 on an older one, the newest row answers.
    if (intent_memory::cosine_similarity(query, *stored) >= kCacheSimilarity)
      return CacheMatch{row[1].as_text(), row[2].as_text()};
  }
  return std::nullopt;
}

asio::awaitable<void> bump_cache_hit(std::string query_hash, db::DbPool pool) {
  // The lambda may capture by reference because the coroutine frame, which owns both parameters,
  // stays suspended until the blocking work is done.
  co_await platform::shared_runtime().run_blocking([&] {
    (void)pool.execute(
        "UPDATE semantic_cache SET hit_count = hit_count + 1, last_hit_at = CURRENT_TIMESTAMP\n                     "
        "WHERE query_hash = ?1",
        {query_hash});
  });
}

void spawn_bump_cache_hit(std::string query_hash, const db::DbPool& pool) {
  // The closure takes its own copies, since the caller's objects may be gone when it runs; moving
  // the hash out means it can be called only once.
  platform::shared_runtime().spawn(
      [query_hash = std::move(query_hash), pool]() mutable { return bump_cache_hit(std::move(query_hash), pool); });
}

asio::awaitable<void> store_cache_entry(std::string query, std::vector<float> embedding, std::string answer,
                                        std::string model_id, db::DbPool pool) {
  // The hash covers the exact text, so "Hi" and "hi" get separate rows; only an identical question
  // meets the conflict clause.
  co_await platform::shared_runtime().run_blocking([&] {
    (void)pool.execute(
        "INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, model_used)\n         VALUES "
        "(?1, ?2, ?3, ?4, ?5)\n         ON CONFLICT(query_hash) DO NOTHING",
        {util::blake3_hex(query), intent_memory::embedding_to_json_text(embedding), query, answer, model_id});
  });
}

void spawn_store_cache_entry(std::string query, std::vector<float> embedding, std::string answer,
                             std::string model_id, const db::DbPool& pool) {
  platform::shared_runtime().spawn([query = std::move(query), embedding = std::move(embedding),
                                    answer = std::move(answer), model_id = std::move(model_id), pool]() mutable {
    return store_cache_entry(std::move(query), std::move(embedding), std::move(answer), std::move(model_id), pool);
  });
}

}  // namespace zembra::query::semantic

namespace zembra::query::pipeline {

namespace {
constexpr std::string_view kLog = "query::pipeline";
}

bool cache_applies(QueryIntent intent, bool follow_up, bool history_empty) {
  // A follow-up with an empty history still qualifies, as there is no earlier message its answer
  // could depend on.
  return intent == QueryIntent::Chat && !(follow_up && !history_empty);
}

bool answer_is_cacheable(bool tool_pass_ran, std::span<const context_builder::ContextSegment> segments) {
  if (tool_pass_ran) return false;
  for (const auto& s : segments)
    if (s.name == kSystemContextName) return false;
  return true;
}

asio::awaitable<CacheStep> semantic_cache_stage(db::DbPool pool, CacheTurn turn, CacheOptions options) {
  CacheStep step;
  std::optional<std::vector<float>> embedding;
  // Each awaited coroutine is made in its own statement: g++ 12 destroys the by-value arguments of a
  // coroutine called inside a co_await expression twice.
  if (options.embed) {
    auto op = options.embed(turn.query, options.embed_limit);
    embedding = co_await std::move(op);
  } else {
    intent_memory::EmbedOptions eo;
    eo.limit = options.embed_limit;
    auto op = intent_memory::embed_text(turn.query, eo);
    embedding = co_await std::move(op);
  }
  // All three fields stay empty here: the turn goes on to the model, and there is no vector to
  // store its answer under.
  if (!embedding) co_return step;

  auto& rt = platform::shared_runtime();
  auto hit = co_await rt.run_blocking([&] { return semantic::find_cache_hit(pool, *embedding); });
  if (!hit) {
    metrics::spawn_learning_event(pool, metrics::kCacheMiss);
    step.embedding = std::move(embedding);
    co_return step;
  }

  metrics::spawn_learning_event(pool, metrics::kCacheHit);
  log::info(kLog, "[d\u00e9j\u00e0-vu] semantic cache hit for query len={}", turn.query.size());
  semantic::spawn_bump_cache_hit(hit->query_hash, pool);
  const platform::Clock& clock = turn.clock ? *turn.clock : platform::real_clock();
  // A negative span is reported as 0, because casting -5 to an unsigned 64-bit count would wrap to
  // an enormous duration.
  const auto since = clock.steady_now() - turn.started_at;
  const std::uint64_t total_ms =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // This write is awaited, unlike the counter above, because its result decides between `answered`
  // and `failed`; the trace is closed as a hit only after it succeeds.
  auto stored = co_await rt.run_blocking([&] {
    return store_turn_rows(pool, turn.session_id, {turn.query, turn.model_id, std::nullopt},
                           {hit->response, "SEMANTIC_CACHE", std::nullopt});
  });
  if (!stored) {
    step.failed = stored.error().message;
    co_return step;
  }
  spawn_finish_trace_cache_hit(pool, turn.trace_id, total_ms);
  step.answered = early_answer_json(hit->response);
  co_return step;
}

}  // namespace zembra::query::pipeline
