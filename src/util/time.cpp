/*
 * Splits a system time into UTC calendar fields with civil(), formats those fields in three
 * layouts, and converts between times and Unix counts. The formatters show a time before 1970 as
 * its real date.
 */
#include "util/time.h"

#include <fmt/format.h>

namespace zembra::util {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // within the second
};

Civil civil(SystemTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds towards the past, so `rest` is never negative: one second before 1970 gives day
  // -1 and 86399 seconds, that is 1969-12-31 23:59:59.
  auto days = floor<std::chrono::days>(ns);
  const year_month_day ymd{sys_days{days}};
  auto rest = ns - days;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(h.count()),
               static_cast<unsigned>(m.count()), static_cast<unsigned>(s.count()), rest.count()};
}

}  // namespace

std::string rfc3339_utc(SystemTime t, int digits) {
  const Civil c = civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  // The source has nanoseconds, so nine digits are the most there are; zero or a negative count
  // prints no fraction and no point.
  if (digits > 9) digits = 9;
  if (digits > 0) {
    std::int64_t frac = c.nanos;
    // Cuts off rather than rounds: with 6 digits, 123456789 is divided three times and gives
    // 123456. The padding below keeps leading zeros, so 5000 ns prints as .000005.
    for (int i = digits; i < 9; ++i) frac /= 10;
    out += fmt::format(".{:0{}}", frac, digits);
  }
  out += 'Z';
  return out;
}

std::string utc_date(SystemTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string sqlite_datetime(SystemTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::int64_t unix_seconds(SystemTime t) {
  const auto v = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return v < 0 ? 0 : v;
}
std::int64_t unix_millis(SystemTime t) {
  const auto v = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return v < 0 ? 0 : v;
}
std::int64_t unix_nanos(SystemTime t) {
  const auto v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v < 0 ? 0 : v;
}
SystemTime from_unix_millis(std::int64_t ms) { return SystemTime{std::chrono::milliseconds(ms)}; }

}  // namespace zembra::util
