#pragma once
// Hands the crash reports of earlier runs to the backend service when the user enabled crash reporting.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zembra::crash {

struct RelayOptions {
  std::filesystem::path crash_dir;  // the crash folder
  // Reads a setting (sealed values opened); nothing when absent or unreadable.
  std::function<std::optional<std::string>(std::string_view key)> read_setting;
  std::string local_secret;  // "x-zembra-local"
  // How long to wait for the service to answer /status before posting (it starts in parallel).
  std::chrono::milliseconds service_wait{60'000};
  std::chrono::milliseconds poll_every{1'000};
  platform::Clock* clock = nullptr;
};

// A report the service refuses with a 4xx status at this many starts is dropped (logged once).
inline constexpr int kMaxRefusedRelays = 3;
// Reports waiting for delivery are bounded: at most this many are kept, and none older than this.
inline constexpr size_t kMaxKeptReports = 50;
inline constexpr std::chrono::hours kMaxReportAge{24 * 30};

// One pass over "*.json" in the crash folder. With "telemetry:crash_reporting_enabled" exactly "true",
// each report is posted to the service's "/api/system/crash-relay" (5-second limit) and deleted once the
// service accepted it (2xx); a report that could not be delivered (service down, 5xx) stays for the next
// start. Before sending, the kept reports are bounded: every report older than kMaxReportAge is deleted,
// then the oldest beyond kMaxKeptReports (a report's time is its file's modification time); the count dropped is logged as a WARN. A 4xx refusal is counted in "<report>.refused" beside it; at the kMaxRefusedRelays-th refusal the
// report is deleted with a WARN record. With reporting off every report is deleted unsent; a report that
// is not UTF-8 text is deleted unsent.
void relay_crash_reports(const RelayOptions& options);

}  // namespace zembra::crash
