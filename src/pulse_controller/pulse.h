#pragma once
// The vault pulse: a background loop that every 60 seconds (the first pass 60 s after its start) soft-deletes
// the live documents this device indexed whose file is gone (another device's documents name that
// device's files and are left to it), sends the live vault's size to every window as `vault-pulse`
// {doc_count, total_bytes, removed}, and once per local calendar day runs the retention sweep (old traces,
// expired web-search cache rows, all but the 50 newest chat summaries) under the marker
// `last_retention_sweep_day` (the day of the year only). Passes never overlap; ticks missed while a pass
// ran are caught up back to back. Every failure ends at most the current pass.
//
//   platform::shared_runtime().spawn(pulse_controller::run(pool, events, {.period = period_setting()}));  // setup
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/time_zone.h"

namespace zembra::pulse_controller {

inline constexpr std::chrono::seconds kPulsePeriod{60};

// The period of the running program: ZEMBRA_PULSE_PERIOD_SECS when it holds a whole number of seconds from
// 1 to 86400 (tests run passes seconds apart), else 60 s.
std::chrono::milliseconds period_setting();

struct PulseOptions {
  std::chrono::milliseconds period{kPulsePeriod};
  platform::Clock* clock = nullptr;              // the wall clock of the local day; nullptr: the real one
  const platform::TimeZone* zone = nullptr;      // the local zone; nullptr: the machine's
  std::shared_ptr<std::atomic<bool>> stop;       // when set and true, the loop ends at its next tick (tests)
};

// What one pass did (tests and the benchmark).
struct PassOutcome {
  bool reached_event = false;  // the usage totals were read and `vault-pulse` sent
  std::uint32_t removed = 0;
  std::int64_t doc_count = 0;
  std::int64_t total_bytes = 0;
  bool swept = false;
};

// One pass, blocking: reconcile, totals, event, reconcile log, then the daily gate and the sweep.
// `today` is the local day of the year (1-366).
PassOutcome run_pass(const db::DbPool& pool, platform::EventSink* events, unsigned today);

// The day of the year (1-366) of `t` in `zone`.
unsigned day_of_year(platform::Clock::SystemTime t, const platform::TimeZone& zone);

// The marker's value as the gate reads it: decimal digits with at most one leading "+", fitting 32 bits;
// anything else is 0.
std::uint32_t parse_marker(std::string_view text);

// The endless loop; ends only when the program's end begins (or its runtime stops).
asio::awaitable<void> run(db::DbPool pool, platform::EventSink* events, PulseOptions options = {});

}  // namespace zembra::pulse_controller
