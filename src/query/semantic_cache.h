#pragma once
// The semantic cache: a conversational question asked before, in the same or closely similar words, is
// answered again from `semantic_cache` instead of from the model. The question's embedding comes from
// the embedding service (intent_memory::embed_text, 8-second limit); the newest of the 200 newest entries
// whose cosine similarity reaches 0.95 answers. Entries are never updated except for their hit counter,
// and never deleted here.
//
//   if (pipeline::cache_applies(intent, follow_up, history.empty())) {
//     auto step = co_await pipeline::semantic_cache_stage(pool, turn);
//     // step.answered: the turn's result; step.failed: a database error; else step.embedding for the store
//   }
//   semantic::spawn_store_cache_entry(query, *embedding, answer, model_id, pool);   // after a fresh answer
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_builder/context_builder.h"
#include "db/pool.h"
#include "pipeline/intent.h"
#include "platform/clock.h"

namespace zembra::query::semantic {

inline constexpr float kCacheSimilarity = 0.95f;   // inclusive
inline constexpr std::int64_t kCacheScanRows = 200;
inline constexpr std::chrono::milliseconds kCacheEmbedLimit{8'000};

// A stored embedding: a JSON array whose elements are all numbers (each narrowed to a 32-bit float),
// nothing else after it but white space; nothing otherwise.
std::optional<std::vector<float>> parse_cached_embedding(std::string_view text);

struct CacheMatch {
  std::string response;
  std::string query_hash;  // of the entry that matched
};

// The lookup: the 200 newest entries, newest first (equal times: the later row first); the first whose
// similarity to `query` is at least 0.95. A failed read or unreadable rows give nothing. Blocking.
std::optional<CacheMatch> find_cache_hit(const db::DbPool& pool, std::span<const float> query);

// Counts one hit on the entry with this hash and stamps last_hit_at. Errors are ignored.
asio::awaitable<void> bump_cache_hit(std::string query_hash, db::DbPool pool);
void spawn_bump_cache_hit(std::string query_hash, const db::DbPool& pool);

// Stores a fresh answer under the BLAKE3 hash of the corrected text; an entry with that hash stays as it
// is. Errors are ignored.
asio::awaitable<void> store_cache_entry(std::string query, std::vector<float> embedding, std::string answer,
                                        std::string model_id, db::DbPool pool);
void spawn_store_cache_entry(std::string query, std::vector<float> embedding, std::string answer,
                             std::string model_id, const db::DbPool& pool);

}  // namespace zembra::query::semantic

namespace zembra::query::pipeline {

// The cache is consulted only on Chat turns that are not a follow-up with history.
bool cache_applies(QueryIntent intent, bool follow_up, bool history_empty);

// Whether a fresh answer may be stored: not when the turn drew on changing data (the tool pass ran, or
// the prompt held the system-and-communication context), since a replay would show it as current.
bool answer_is_cacheable(bool tool_pass_ran, std::span<const context_builder::ContextSegment> segments);

// complete_trace with "CACHE_HIT", total_ms and output_tokens 0; the spawned form is not waited for.
asio::awaitable<void> finish_trace_cache_hit(db::DbPool pool, std::string trace_id, std::uint64_t total_ms);
void spawn_finish_trace_cache_hit(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms);

struct CacheTurn {
  std::string query;       // the corrected text
  std::string session_id;
  std::string model_id;
  std::string trace_id;
  platform::Clock::SteadyTime started_at{};
  const platform::Clock* clock = nullptr;  // nullptr: the real clock
};

struct CacheOptions {
  std::chrono::milliseconds embed_limit = semantic::kCacheEmbedLimit;
  // The question's embedding; empty: intent_memory::embed_text (model "nomic-embed-text") under the limit.
  std::function<asio::awaitable<std::optional<std::vector<float>>>(std::string, std::chrono::milliseconds)> embed;
};

struct CacheStep {
  std::optional<std::string> answered;           // the turn's result text on a hit
  std::optional<std::string> failed;             // a database error while storing the hit's rows
  std::optional<std::vector<float>> embedding;   // on a miss: kept for the store after generation
};

// The stage for a turn the cache applies to: the embedding (absent: nothing, no metric); the lookup; on a
// miss "cache_miss" and the embedding; on a hit "cache_hit", the log line, the hit counter, both rows
// ('SEMANTIC_CACHE' for the answer) and the trace closed as CACHE_HIT.
asio::awaitable<CacheStep> semantic_cache_stage(db::DbPool pool, CacheTurn turn, CacheOptions options = {});

}  // namespace zembra::query::pipeline
