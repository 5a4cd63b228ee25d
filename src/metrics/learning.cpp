/*
 * Stores events as rows that name a kind and turns the recent rows into counts and ratios. A write
 * either runs on the caller's thread or is spawned as a coroutine, and both paths end in the same
 * insert. The read side groups the rows in SQL, gives counted kinds without a row a zero, and
 * derives the ratios from those completed counts.
 */
#include "metrics/learning.h"

#include <array>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "platform/runtime.h"

namespace zembra::metrics {
namespace {

constexpr int kWindowDays = 7;

// The kinds the metrics count (implicit feedback is recorded but not counted).
constexpr std::array<const char*, 11> kCounted = {"intent_knn", "intent_llm", "intent_llm_timeout", "intent_sync",
                                                  "intent_default", "cache_hit", "cache_miss", "response",
                                                  "regenerate", "thumb_up", "thumb_down"};

// For example 3 of 4 gives 0.75; the cast comes before the division, which would otherwise
// truncate to 0.
nlohmann::json rate(std::int64_t num, std::int64_t den) {
  if (den == 0) return nullptr;
  return static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

void insert_learning_event(const db::DbPool& pool, const std::string& kind) {
  (void)pool.execute("INSERT INTO learning_events (kind) VALUES (?1)", {kind});
}

asio::awaitable<void> record_learning_event_task(db::DbPool pool, std::string kind) {
  // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  auto insert = platform::shared_runtime().run_blocking([&pool, &kind] { insert_learning_event(pool, kind); });
  co_await std::move(insert);
}

void spawn_learning_event(const db::DbPool& pool, std::string kind) {
  // The closure holds its own copies and the task takes its arguments by value, so the caller's
  // pool reference and string may be gone when the insert runs.
  platform::shared_runtime().spawn(
      [pool, kind = std::move(kind)]() -> asio::awaitable<void> { return record_learning_event_task(pool, kind); });
}

Result<void> record_learning_event(const db::DbPool& pool, const std::string& kind) {
  if (kind != kRegenerate) return fail(fmt::format("METRIC_KIND_INVALID: '{}' is not a frontend-recordable event", kind));
  insert_learning_event(pool, kRegenerate);
  return {};
}

nlohmann::json get_learning_metrics(const db::DbPool& pool) {
  const std::string offset = fmt::format("-{} days", kWindowDays);
  std::map<std::string, std::int64_t> found;
  auto rows = pool.query(
      "SELECT kind, COUNT(*) FROM learning_events\n"
      "         WHERE occurred_at >= datetime('now', ?1)\n"
      "         GROUP BY kind",
      {offset});
  if (rows) {
    for (const auto& r : *rows) {
      if (!r[0].is_text() || !r[1].is_int()) {  // an unreadable row: as if nothing was read
        found.clear();
        break;
      }
      found[r[0].as_text()] = r[1].as_int();
    }
  }
  nlohmann::json counts = nlohmann::json::object();
  for (const char* kind : kCounted) {
    // GROUP BY returns no row for a kind without events, so absence means zero here.
    auto it = found.find(kind);
    counts[kind] = it == found.end() ? std::int64_t{0} : it->second;
  }
  auto c = [&](const char* k) { return counts[k].get<std::int64_t>(); };
  nlohmann::json rates = nlohmann::json::object();
  // intent_sync is counted but stays out of this denominator: with 6 knn, 2 llm, 1 timeout and 1
  // default the rate is 0.6, however many syncs there were.
  rates["intent_memory_hit_rate"] =
      rate(c("intent_knn"), c("intent_knn") + c("intent_llm") + c("intent_llm_timeout") + c("intent_default"));
  rates["semantic_cache_hit_rate"] = rate(c("cache_hit"), c("cache_hit") + c("cache_miss"));
  rates["regenerate_rate"] = rate(c("regenerate"), c("response"));
  rates["thumbs_up_ratio"] = rate(c("thumb_up"), c("thumb_up") + c("thumb_down"));
  nlohmann::json out = nlohmann::json::object();
  out["window_days"] = kWindowDays;
  // The lambda c reads counts by reference, so counts may be moved out only after the last rate is
  // computed.
  out["counts"] = std::move(counts);
  out["rates"] = std::move(rates);
  return out;
}

}  // namespace zembra::metrics
