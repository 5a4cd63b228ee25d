#pragma once
// The local-time seam: code that shows the local date or time takes a TimeZone, so tests name a zone
// ("Pacific/Kiritimati") while production uses the machine's own. Offsets and daylight-saving rules come
// from ICU's zone data; names of days and months are English whatever the user's locale.
//
//   const auto t = platform::system_time_zone().local(clock.now());
//   fmt::format("{}, {} {}", platform::weekday_name(t.weekday), platform::month_name(t.month), t.day);
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zembra::platform {

// A moment as a wall clock in one zone shows it.
struct LocalTime {
  int year = 1970;
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..31
  unsigned weekday = 3;  // 0 = Monday .. 6 = Sunday
  unsigned hour = 0;     // 0..23
  unsigned minute = 0;
  unsigned second = 0;
};

class TimeZone {
 public:
  // A zone by its IANA name; an unknown name gives UTC (ICU's "Etc/Unknown").
  static TimeZone named(std::string_view id);
  // The machine's zone as ICU detects it (TZ, then /etc/localtime), read once per call.
  static TimeZone detect_host();

  LocalTime local(Clock::SystemTime t) const;
  std::string id() const;

 private:
  struct Impl;
  explicit TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The machine's zone, detected once per process.
const TimeZone& system_time_zone();

// "Monday" .. "Sunday" (0 = Monday) and "January" .. "December" (1 = January).
std::string_view weekday_name(unsigned weekday);
std::string_view month_name(unsigned month);

}  // namespace zembra::platform
