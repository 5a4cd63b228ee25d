#pragma once
// The learning-event log (`learning_events`, append only) and the learning metrics of the last 7 days.
//
//   metrics::spawn_learning_event(pool, "intent_knn");   // fire and forget: never delays the caller
//   auto m = metrics::get_learning_metrics(pool);        // {"counts", "rates", "window_days"}
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::metrics {

// The kinds the program records (the chat turn, the feedback commands, the UI's regenerate).
inline constexpr const char* kIntentSync = "intent_sync";
inline constexpr const char* kIntentKnn = "intent_knn";
inline constexpr const char* kIntentDefault = "intent_default";
inline constexpr const char* kCacheHit = "cache_hit";
inline constexpr const char* kCacheMiss = "cache_miss";
inline constexpr const char* kResponse = "response";
inline constexpr const char* kRegenerate = "regenerate";
inline constexpr const char* kThumbUp = "thumb_up";
inline constexpr const char* kThumbDown = "thumb_down";
inline constexpr const char* kImplicitPos = "implicit_pos";
inline constexpr const char* kImplicitNeg = "implicit_neg";

// Inserts one event (its time is the database's now). A failure is dropped without a log line. Blocking.
void insert_learning_event(const db::DbPool& pool, const std::string& kind);

// The spawned task: owns its pool handle and the kind, inserts on the blocking pool and ends.
asio::awaitable<void> record_learning_event_task(db::DbPool pool, std::string kind);

// Starts record_learning_event_task on the shared runtime and returns at once.
void spawn_learning_event(const db::DbPool& pool, std::string kind);

// The UI's own event: only "regenerate" (exactly) is accepted, otherwise
// "METRIC_KIND_INVALID: '<kind>' is not a frontend-recordable event" and nothing is stored. A failed
// insert still succeeds. Blocking.
Result<void> record_learning_event(const db::DbPool& pool, const std::string& kind);

// Counts of the eleven counted kinds over the last 7 days (an event exactly 7 days old counts) and four
// rates (null when their denominator is 0). A failed read gives zero counts. Blocking.
nlohmann::json get_learning_metrics(const db::DbPool& pool);

}  // namespace zembra::metrics
