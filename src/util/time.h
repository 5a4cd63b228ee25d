#pragma once
// Time formatting in UTC and Unix epoch counts. Times before 1970 count as 0 in the epoch helpers.
#include <chrono>
#include <cstdint>
#include <string>

namespace zembra::util {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with `digits` (0..9) fractional digits: "2025-03-14T12:34:56.123456Z".
std::string rfc3339_utc(SystemTime t, int digits = 6);
// "2025-03-14" (the UTC date).
std::string utc_date(SystemTime t);
// "2025-03-14 12:34:56", the form of SQLite's datetime('now').
std::string sqlite_datetime(SystemTime t);

std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);
std::int64_t unix_nanos(SystemTime t);
SystemTime from_unix_millis(std::int64_t ms);

}  // namespace zembra::util
