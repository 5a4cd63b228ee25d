// The router: the order of the tests, the answers without network (time and date, units), the public-IP
// answer, and the limits and log lines of the fetching kinds.
#include <time.h>

#include <array>
#include <cmath>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "config/endpoints.h"
#include "data_router/data_router.h"
#include "data_router/text_support.h"
#include "platform/log.h"

namespace zembra::data_router {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "data_router";

// Plain substring search, unlike contains_phrase: "what day" is also found inside "what days".
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The list must hold no empty padding, because an empty part is found in every text.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------- units

struct UnitRow {
  // A row works in one direction only, so each pair of units has two rows. The words are what a
  // question may say; the labels are what the answer prints, whichever spelling was used.
  std::array<std::string_view, 4> from;
  std::array<std::string_view, 4> to;
  std::string_view from_label;
  // Multiplies the source value: 5 kilograms give 5 * 2.20462 = 11.0231 lbs.
  double factor;
  std::string_view to_label;
};

// Empty entries pad the word lists.
constexpr std::array<UnitRow, 12> kUnitConversions = {{
    {{"kg", "kilogram", "kilograms"}, {"lb", "lbs", "pound", "pounds"}, "kg", 2.20462, "lbs"},
    {{"lb", "lbs", "pound", "pounds"}, {"kg", "kilogram", "kilograms"}, "lbs", 0.453592, "kg"},
    {{"km", "kilometer", "kilometres"}, {"mi", "mile", "miles"}, "km", 0.621371, "miles"},
    {{"mi", "mile", "miles"}, {"km", "kilometer", "kilometres"}, "miles", 1.60934, "km"},
    {{"m", "meter", "meters"}, {"ft", "feet", "foot"}, "m", 3.28084, "ft"},
    {{"ft", "feet", "foot"}, {"m", "meter", "meters"}, "ft", 0.3048, "m"},
    {{"cm", "centimeter", "centimetres"}, {"in", "inch", "inches"}, "cm", 0.393701, "inches"},
    {{"in", "inch", "inches"}, {"cm", "centimeter", "centimetres"}, "inches", 2.54, "cm"},
    {{"l", "liter", "liters", "litre"}, {"gal", "gallon", "gallons"}, "L", 0.264172, "gallons"},
    {{"gal", "gallon", "gallons"}, {"l", "liter", "liters", "litre"}, "gallons", 3.78541, "L"},
    {{"oz", "ounce", "ounces"}, {"g", "gram", "grams"}, "oz", 28.3495, "g"},
    {{"g", "gram", "grams"}, {"oz", "ounce", "ounces"}, "g", 0.035274, "oz"},
}};

// Strips every final s, so the result is for comparison only: "inches" becomes "inche".
// unit_matches strips both sides alike.
std::string_view without_trailing_s(std::string_view w) {
  while (!w.empty() && w.back() == 's') w.remove_suffix(1);
  return w;
}

// Ignoring the final s covers spellings the tables lack, such as "kilometers" through "kilometer"
// and "litres" through "litre".
bool unit_matches(std::string_view word, const std::array<std::string_view, 4>& units) {
  for (auto u : units) {
    // The word "s" strips down to nothing and would equal an empty padding entry without this
    // skip.
    if (u.empty()) continue;
    if (word == u || without_trailing_s(word) == without_trailing_s(u)) return true;
  }
  return false;
}

// The last word before `end` that reads as a number, with the byte position where it ends.
std::optional<std::pair<double, std::size_t>> last_number_with_end(std::string_view text, std::size_t end) {
  // Later numbers overwrite earlier ones, so the one closest to `end` remains.
  std::optional<std::pair<double, std::size_t>> found;
  // The cut may fall inside a word, and then only the part before it is read: in "20celsius" with
  // `end` at the c, the head is "20". The words are views into this head, which makes the pointer
  // difference below a valid byte position.
  const std::string_view head = text.substr(0, std::min(end, text.size()));
  for (auto w : text::words(head))
    if (auto v = text::read_without_commas(w)) found = {*v, static_cast<std::size_t>(w.data() - head.data()) + w.size()};
  return found;
}

// ---------------------------------------------------------------------------------------------- dates

struct Civil {
  // Month counts from 1 to 12 and day from 1, so kMonths is indexed with month - 1.
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the Gregorian date.
Civil civil_from_days(std::int64_t z) {
  // Moves day zero to 0000-03-01. With years that start in March, the leap day is the last day of
  // the year and needs no special case. Day 0 becomes 719468, which gives year 1969 of that count,
  // day 306 and month 10, hence 1970-01-01.
  z += 719468;
  // The Gregorian calendar repeats every 400 years, or 146097 days. The subtraction makes the
  // division round down for negative days too.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999 and gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // March to July have 153 days, and this pattern of five months repeats, so the formula finds the
  // month counted from March. Day 31 gives (155 + 2) / 153 = 1, April, and the next line gives day
  // 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so they add one.
  return {y + (m <= 2), m, d};
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// Seconds east of UTC in the process's time zone at the moment `t`, so daylight saving time is
// counted. If the conversion fails, zero makes the answer show UTC.
long system_utc_offset(platform::Clock::SystemTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// ---------------------------------------------------------------------------------------------- fetches

template <class F>
asio::awaitable<std::optional<std::string>> fetch_logged(std::chrono::milliseconds limit, std::string_view what,
                                                         F fetch) {
  // Races the fetch against a timer. A timeout and a failed fetch both end in a warning and no
  // value, so a caller cannot tell them from a question that is not about live data.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator finishes with the first side to succeed and cancels the other, so a fetch that
  // is too slow does not keep running.
  auto r = co_await (fetch() || timer.async_wait(asio::use_awaitable));
  // Index 1 is the right-hand side of the ||, the timer.
  if (r.index() == 1) {
    log::warn(kLog, "[data_router] {} fetch timed out", what);
    co_return std::nullopt;
  }
  auto& answer = std::get<0>(r);
  if (!answer) {
    log::warn(kLog, "[data_router] {} fetch failed: {}", what, answer.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

}  // namespace

// Sets the service URLs only; the clock, the offset function and the limits keep the defaults of
// Options.
Options Options::from_environment() {
  Options o;
  o.ipinfo_url = config::ipinfo_url();
  o.geocoding_url = config::geocoding_url();
  o.forecast_url = config::forecast_url();
  o.fx_url = config::fx_url();
  o.chart_url = config::chart_url();
  return o;
}

// ---------------------------------------------------------------------------------------------- phrase

bool contains_phrase(std::string_view text, std::string_view phrase) {
  // Words: runs of alphanumeric characters (an ill-formed byte cuts like punctuation).
  auto cut = [](std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (const auto& c : text::chars(s)) {
      if (c.valid && text::is_alphanumeric(c.code_point)) {
        // Copies the original bytes, so characters of several bytes stay whole.
        cur.append(s.substr(c.at, c.size));
      } else if (!cur.empty()) {
        out.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is emptied before the next word
        // starts.
        cur.clear();
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  };
  // Cutting both sides makes spaces and punctuation irrelevant: "s&p 500" matches "S&P-500".
  const auto hay = cut(text);
  const auto needle = cut(phrase);
  // A phrase without any word matches nothing, and would otherwise match at once in the loop
  // below.
  if (needle.empty() || needle.size() > hay.size()) return false;
  // ASCII letters folded; every other byte must be equal.
  auto same = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // std::tolower needs a value in the range of unsigned char, and a plain char may be
      // negative.
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y && (x >= 0x80 || y >= 0x80 || std::tolower(x) != std::tolower(y))) return false;
    }
    return true;
  };
  // Slides the phrase over the text one word at a time. The words must be adjacent and whole, so
  // "coin" is not found in "bitcoin" or "coinbase".
  for (std::size_t start = 0; start + needle.size() <= hay.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < needle.size() && all; ++k) all = same(hay[start + k], needle[k]);
    if (all) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------- units

std::optional<double> last_number_before(std::string_view text, std::size_t end) {
  if (auto f = last_number_with_end(text, end)) return f->first;
  return std::nullopt;
}

// Tries the unit table first and temperatures second. Without "convert", " to " or " in " it gives
// up at once, so a number followed by a unit is not a conversion by itself.
std::optional<LiveDataQuery::UnitConversion> find_conversion(std::string_view lower) {
  if (!contains(lower, "convert") && !contains(lower, " to ") && !contains(lower, " in ")) return std::nullopt;
  const auto w = text::words(lower);
  // A number counts only if the very next word is a source unit; the bound keeps w[i + 1] valid
  // and also covers an empty list.
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    auto n = text::read_without_commas(w[i]);
    if (!n) continue;
    for (const auto& row : kUnitConversions) {
      if (!unit_matches(w[i + 1], row.from)) continue;
      for (std::size_t j = i + 2; j < w.size(); ++j) {
        // "in" is also a spelling of inch. Without this skip "30 cm in feet" would be answered in
        // inches. The source unit is not affected, so "12 in to cm" gives 30.48 cm.
        if (w[j] == "to" || w[j] == "in") continue;
        if (unit_matches(w[j], row.to))
          return LiveDataQuery::UnitConversion{*n, std::string(row.from_label), *n * row.factor, std::string(row.to_label)};
      }
    }
  }
  const auto c = lower.find("celsius");
  const auto f = lower.find("fahrenheit");
  // With both scales named, the source is Celsius if no "fahrenheit" stands between the number and
  // "celsius". "100 celsius to fahrenheit" gives 212; "212 fahrenheit to celsius" fails this test
  // and falls through to the next branch, which gives 100.
  if (c != std::string_view::npos && f != std::string_view::npos) {
    if (auto n = last_number_with_end(lower, c); n && !contains(lower.substr(n->second, c - n->second), "fahrenheit"))
      return LiveDataQuery::UnitConversion{n->first, "°C", n->first * 9 / 5 + 32, "°F"};
  }
  // Here "celsius" need not be named: "convert 50 fahrenheit" gives 10 °C.
  if (f != std::string_view::npos)
    if (auto n = last_number_with_end(lower, f))
      return LiveDataQuery::UnitConversion{n->first, "°F", (n->first - 32) * 5 / 9, "°C"};
  return std::nullopt;
}

std::string conversion_answer(const LiveDataQuery::UnitConversion& c) {
  return fmt::format("{} {} = {} {}", text::print_number(c.value), c.from_label, text::print_fixed(c.result, 4), c.to_label);
}

// ---------------------------------------------------------------------------------------------- time

std::string date_time_answer(const LiveDataQuery::DateTime& parts, std::int64_t utc_seconds, long offset) {
  // Adding the offset first lets plain division by 86400 yield the local day and time. Times
  // before 1970 are clamped to zero.
  std::int64_t local = std::max<std::int64_t>(utc_seconds, 0) + offset;
  // An offset west of UTC can still push a time near 1970 below zero, where the remainders would
  // be negative and spoil the weekday index.
  if (local < 0) local = 0;
  const std::int64_t secs_of_day = local % 86400;
  const auto hour = secs_of_day / 3600;
  const auto minute = secs_of_day % 3600 / 60;
  const std::int64_t days = local / 86400;
  // Day 0, 1970-01-01, was a Thursday, which has index 4.
  const auto weekday = kWeekdays[static_cast<std::size_t>((days + 4) % 7)];
  const Civil d = civil_from_days(days);
  // The sign is printed separately, so the parts come from the absolute value: -12600 gives
  // "-03:30".
  const long a = offset < 0 ? -offset : offset;
  std::string offset_text = fmt::format("{}{:02}:{:02}", offset < 0 ? "-" : "+", a / 3600, a % 3600 / 60);
  // Seconds are added only for offsets that are not whole minutes.
  if (a % 60 != 0) offset_text += fmt::format(":{:02}", a % 60);
  const auto month = kMonths[d.month - 1];
  if (parts.time && parts.date)
    return fmt::format("Today is {}, {} {} {}, and it is **{:02}:{:02}** (UTC{}).", weekday, month, d.day, d.year, hour,
                       minute, offset_text);
  if (parts.time) return fmt::format("It is **{:02}:{:02}** (UTC{}).", hour, minute, offset_text);
  // Also the answer if neither flag is set; classify sets at least one.
  return fmt::format("Today is {}, {} {} {}.", weekday, month, d.day, d.year);
}

// ---------------------------------------------------------------------------------------------- order

std::optional<Query> classify(std::string_view question) {
  // The first test that succeeds decides the kind, so the order below is part of the behaviour.
  const std::string lower = text::lower(question);
  static constexpr std::array<std::string_view, 4> kTimeWords = {"what time", "current time", "time is it", "time now"};
  static constexpr std::array<std::string_view, 7> kDateWords = {"what date", "what day",   "today's date", "what is today",
                                                                 "day is it", "what month", "what year"};
  const bool time = contains_any(lower, kTimeWords), date = contains_any(lower, kDateWords);
  // Both flags can be set, as in "what time and what day is it", which gives the combined
  // sentence.
  if (time || date) return LiveDataQuery::DateTime{time, date};
  // Must precede the currency test: "convert 5 pound to kg" is a weight, but is_fx_query would
  // accept it through "convert" and "pound".
  if (auto c = find_conversion(lower)) return *c;
  {
    static constexpr std::array<std::string_view, 3> kIpWords = {"ip address", "my ip", "ip addr"};
    static constexpr std::array<std::string_view, 4> kAskWords = {"what", "show", "find", "is my"};
    auto any_phrase = [&](const auto& list) {
      for (auto p : list)
        if (contains_phrase(lower, p)) return true;
      return false;
    };
    // Both lists must match, by whole words: "what is my ip" passes, while "my ipad" contains no
    // "my ip".
    if (any_phrase(kIpWords) && any_phrase(kAskWords)) return LiveDataQuery::PublicIp{};
  }
  if (auto s = find_crypto_symbol(question)) return LiveDataQuery::CryptoPrice{*s};
  if (auto s = find_market_symbol(question)) return LiveDataQuery::MarketPrice{*s};
  if (auto p = is_fx_query(question)) return LiveDataQuery::ExchangeRate{p->first, p->second};
  // An empty place still counts as a weather question and is passed on as it is.
  if (auto place = is_weather_query(question)) return LiveDataQuery::Weather{*place};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------- answer

std::string ip_answer(const records::IpResp& ip) {
  return fmt::format("Your public IP address is **{}**. Location: {}, {}, {}. ISP/Org: {}.", ip.ip, ip.city, ip.region,
                     ip.country, ip.org);
}

// The environment is read anew for each question.
asio::awaitable<std::optional<std::string>> answer_live_data(std::string question) {
  co_return co_await answer_live_data(std::move(question), Options::from_environment());
}

// The parameters are taken by value because a coroutine may resume after its caller's arguments
// are gone.
asio::awaitable<std::optional<std::string>> answer_live_data(std::string question, Options options) {
  auto query = classify(question);
  // No value means that the question is not for this router; nothing has been fetched at this
  // point.
  if (!query) co_return std::nullopt;
  platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::real_clock();
  if (const auto* dt = std::get_if<LiveDataQuery::DateTime>(&*query)) {
    const auto now = clock.now();
    // A supplied offset function replaces the system time zone.
    const long offset = options.utc_offset ? options.utc_offset(now) : system_utc_offset(now);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    co_return date_time_answer(*dt, secs, offset);
  }
  if (const auto* c = std::get_if<LiveDataQuery::UnitConversion>(&*query)) co_return conversion_answer(*c);

  // The options are moved into the client, so from here on the limits must be read through
  // client.options. The lambdas below capture by reference, which holds because this frame stays
  // suspended until their fetch ends.
  const HttpClient client{std::move(options)};
  const auto limit = client.options.limit;
  if (std::holds_alternative<LiveDataQuery::PublicIp>(*query))
    co_return co_await fetch_logged(limit, "ip", [&] { return fetch_public_ip(client); });
  if (const auto* p = std::get_if<LiveDataQuery::CryptoPrice>(&*query))
    co_return co_await fetch_logged(limit, "crypto", [&] { return fetch_quote(client, p->symbol); });
  if (const auto* p = std::get_if<LiveDataQuery::MarketPrice>(&*query))
    co_return co_await fetch_logged(limit, "stock/commodity", [&] { return fetch_quote(client, p->symbol); });
  if (const auto* p = std::get_if<LiveDataQuery::ExchangeRate>(&*query))
    co_return co_await fetch_logged(limit, "fx", [&] { return fetch_exchange_rate(client, p->from, p->to); });
  // The last kind left. A new kind without its own branch above would make std::get throw here.
  const auto& w = std::get<LiveDataQuery::Weather>(*query);
  co_return co_await fetch_logged(client.options.weather_limit, "weather",
                                  [&] { return fetch_weather(client, w.place); });
}

}  // namespace zembra::data_router
