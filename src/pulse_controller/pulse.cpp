#include "pulse_controller/pulse.h"

#include <sys/stat.h>

#include <cstdlib>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/background.h"
#include "platform/files.h"
#include "platform/log.h"
#include "records/connectors.h"
#include "platform/runtime.h"

namespace zembra::pulse_controller {
namespace {

constexpr std::string_view kLog = "pulse_controller";

std::uint64_t changed(const Result<int>& r) { return r ? static_cast<std::uint64_t>(*r) : 0; }

void sweep(const db::DbPool& pool, unsigned today) {
  std::int64_t days = 30;
  if (auto v = pool.query_value(
          "SELECT CAST(value AS INTEGER) FROM observability_config WHERE key = 'trace_retention_days'");
      v && *v && !(*v)->is_null())
    days = (*v)->as_int();
  const std::uint64_t traces =
      changed(pool.execute("DELETE FROM traces WHERE completed_at < datetime('now', ?1)", {fmt::format("-{} days", days)}));
  const std::uint64_t cache = changed(pool.execute("DELETE FROM web_search_cache WHERE expires_at <= CURRENT_TIMESTAMP"));
  const std::uint64_t summaries = changed(pool.execute(
      "DELETE FROM chat_summaries WHERE id NOT IN (\n"
      "SELECT id FROM chat_summaries\n"
      "ORDER BY created_at DESC\n"
      "LIMIT 50\n"
      ")"));
  // The vectors of the summaries gone go with them: left behind, they would take the nearest places of
  // the recall's search and push live summaries out of it. (Also clears those left by an earlier failure.)
  (void)pool.execute("DELETE FROM vec_summary_embeddings WHERE summary_id NOT IN (SELECT id FROM chat_summaries)");
  (void)pool.execute(
      "INSERT INTO config (key, value, updated_at) VALUES ('last_retention_sweep_day', ?1, CURRENT_TIMESTAMP)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {std::to_string(today)});
  log::write(log::Level::Info, kLog, "daily retention sweep complete",
             {{"deleted_traces", traces}, {"deleted_cache", cache}, {"deleted_summaries", summaries}});
}

}  // namespace

std::chrono::milliseconds period_setting() {
  if (const char* v = std::getenv("ZEMBRA_PULSE_PERIOD_SECS"); v != nullptr) {
    char* end = nullptr;
    const long secs = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && secs > 0 && secs <= 86'400) return std::chrono::seconds(secs);
  }
  return kPulsePeriod;
}

std::uint32_t parse_marker(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

unsigned day_of_year(platform::Clock::SystemTime t, const platform::TimeZone& zone) {
  const platform::LocalTime local = zone.local(t);
  using namespace std::chrono;
  const sys_days first{year(local.year) / January / 1};
  const sys_days date{year(local.year) / month(local.month) / day(local.day)};
  return static_cast<unsigned>((date - first).count()) + 1;
}

PassOutcome run_pass(const db::DbPool& pool, platform::EventSink* events, unsigned today) {
  PassOutcome out;
  // Only the documents this device indexed (its node id, never an empty one): another device's documents
  // name files on that device, which this one cannot see; their removal arrives as that device's change.
  // Documents pulled by a connector name no file: they stay.
  auto live = pool.query(
      "SELECT id, source_path FROM documents\n"
      "WHERE is_deleted = FALSE AND substr(source_path, 1, length(?1)) <> ?1\n"
      "AND indexed_by_node_id = (SELECT value FROM config WHERE key = 'node_id') AND indexed_by_node_id <> ''",
      {records::kConnectorSourcePrefix});
  if (!live) {
    log::write(log::Level::Warn, kLog, "pulse: failed to query documents", {{"error", live.error().message}});
    return out;
  }
  for (const db::Row& row : *live) {
    if (platform::stored_path_exists(row[1].as_text())) continue;
    auto updated =
        pool.execute("UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", {row[0].as_int()});
    // Only a document that really left the vault is reported as removed.
    if (updated && *updated > 0) ++out.removed;
  }
  auto totals = pool.query_row(
      "SELECT COUNT(*) AS doc_count, COALESCE(SUM(size_bytes), 0) AS total_bytes\n"
      "FROM documents WHERE is_deleted = FALSE");
  if (!totals || !*totals) return out;
  out.doc_count = (**totals)[0].as_int();
  out.total_bytes = (**totals)[1].as_int();
  out.reached_event = true;
  if (events) {
    try {
      events->emit_all("vault-pulse", nlohmann::json{{"doc_count", out.doc_count},
                                                     {"total_bytes", out.total_bytes},
                                                     {"removed", out.removed}});
    } catch (...) {
    }
  }
  if (out.removed > 0)
    log::write(log::Level::Info, kLog, "pulse: reconciled ghost files — usage updated",
               {{"removed", static_cast<std::int64_t>(out.removed)}, {"doc_count", out.doc_count},
                {"total_bytes", out.total_bytes}});

  std::uint32_t last = 0;
  if (auto v = pool.query_value("SELECT value FROM config WHERE key = 'last_retention_sweep_day'"); v && *v)
    last = parse_marker((*v)->as_text());
  if (last == today) return out;
  sweep(pool, today);
  out.swept = true;
  return out;
}

asio::awaitable<void> run(db::DbPool pool, platform::EventSink* events, PulseOptions options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  const platform::TimeZone& zone = options.zone ? *options.zone : platform::system_time_zone();
  auto& rt = platform::shared_runtime();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once and consumed: the first pass comes one period after the start. Later
  // ticks keep their schedule, so ticks missed during a long pass come back to back.
  auto next = std::chrono::steady_clock::now() + options.period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (platform::stopping() || (options.stop && options.stop->load())) co_return;
    const unsigned today = day_of_year(clock.now(), zone);
    co_await rt.run_blocking([&] { (void)run_pass(pool, events, today); });
    next += options.period;
  }
}

}  // namespace zembra::pulse_controller
