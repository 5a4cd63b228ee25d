/*
 * Converts instants to local wall-clock fields with ICU's zone rules. The factories build an ICU
 * zone inside a shared Impl, so copies of a TimeZone use the same zone and the same mutex. local()
 * asks ICU only for the offset and does the calendar arithmetic with chrono.
 */
#include "platform/time_zone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <mutex>

namespace zembra::platform {

struct TimeZone::Impl {
  std::unique_ptr<icu::TimeZone> zone;
  mutable std::mutex mu;  // ICU zones compute transitions lazily
};

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

}  // namespace

TimeZone TimeZone::named(std::string_view id) {
  auto impl = std::make_shared<Impl>();
  impl->zone.reset(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  // getGMT returns a zone that ICU owns; the clone gives unique_ptr one it may delete.
  if (!impl->zone) impl->zone.reset(icu::TimeZone::getGMT()->clone());
  return TimeZone(std::move(impl));
}

TimeZone TimeZone::detect_host() {
  auto impl = std::make_shared<Impl>();
  impl->zone.reset(icu::TimeZone::detectHostTimeZone());
  if (!impl->zone) impl->zone.reset(icu::TimeZone::getGMT()->clone());
  return TimeZone(std::move(impl));
}

LocalTime TimeZone::local(Clock::SystemTime t) const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch());
  std::int32_t raw = 0, dst = 0;
  {
    std::lock_guard lock(impl_->mu);
    UErrorCode err = U_ZERO_ERROR;
    // The false says that the time is UTC, not local. raw is the standard offset and dst the
    // daylight-saving part, both in milliseconds.
    impl_->zone->getOffset(static_cast<UDate>(ms.count()), false, raw, dst, err);
    // A failed look-up shows UTC.
    if (U_FAILURE(err)) raw = dst = 0;
  }
  const auto local_ms = ms + milliseconds(static_cast<std::int64_t>(raw) + dst);
  // floor, not truncation, keeps times before 1970 right: -1 ms falls on day -1 at 23:59:59, not
  // on day 0.
  const auto day = floor<days>(local_ms);
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss clock{floor<seconds>(local_ms - day)};
  LocalTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  // iso_encoding runs from 1 for Monday to 7 for Sunday; kWeekdays starts at 0.
  out.weekday = weekday{sys_days{day}}.iso_encoding() - 1;
  out.hour = static_cast<unsigned>(clock.hours().count());
  out.minute = static_cast<unsigned>(clock.minutes().count());
  out.second = static_cast<unsigned>(clock.seconds().count());
  return out;
}

std::string TimeZone::id() const {
  icu::UnicodeString u;
  impl_->zone->getID(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

const TimeZone& system_time_zone() {
  // Initialised on first use, even with several threads calling; a later change of the machine's
  // zone goes unnoticed.
  static const TimeZone zone = TimeZone::detect_host();
  return zone;
}

std::string_view weekday_name(unsigned weekday) { return kWeekdays[weekday % kWeekdays.size()]; }
// Adding 11 maps 1 to index 0 and keeps month 0 from wrapping; it gives December.
std::string_view month_name(unsigned month) { return kMonths[(month + kMonths.size() - 1) % kMonths.size()]; }

}  // namespace zembra::platform
