// Weather questions: the test, the place, the weather-code words and the answer text.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "data_router/data_router.h"
#include "data_router/text_support.h"
#include "util/utf8.h"

namespace zembra::data_router {
namespace {

// Tested as whole words, so "train" does not count as "rain".
constexpr std::array<std::string_view, 14> kWeatherWords = {"weather", "temperature", "forecast", "rain",  "snow",
                                                            "humidity", "wind",       "sunny",    "cloudy", "hot",
                                                            "cold",     "degrees",    "celsius",  "fahrenheit"};
// A longer phrase must come before a shorter one it contains: if "tomorrow" went first, "for
// tomorrow" would leave a stray "for".
constexpr std::array<std::string_view, 15> kTimePhrases = {
    "for tomorrow", "for today",     "tomorrow",     "today",          "tonight",
    "this weekend", "this week",     "next week",    "this morning",   "this afternoon",
    "this evening", "right now",     "currently",    "now",            "atm"};
// Tried in this order, not by position in the question. The final space makes sure that a whole
// word ends before the place begins.
constexpr std::array<std::string_view, 6> kPlacePrefixes = {"weather in ",  "weather for ", "temperature in ",
                                                            "forecast for ", "forecast in ", "weather at "};
constexpr std::array<std::string_view, 6> kQuestionOpeners = {"what is ", "what's ", "how's ", "tell me ", "what will ", "the "};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so it ends even if `to` contains `from`. One pass
  // can leave new matches: three spaces reduced by pairs become two. `from` must not be empty, or
  // the loop would not advance past its own matches.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool iequals_ascii_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// The lower case of `t` character by character, with the byte of `t` where each byte of the result's
// character begins (and t.size() at the end), so positions found in the lower case map back.
std::pair<std::string, std::vector<std::size_t>> lower_with_map(std::string_view t) {
  // Lower case can change the byte length. "İ" has two bytes and its lower case three, so for "İx"
  // the map is 0, 0, 0, 2, 3.
  std::string lower;
  std::vector<std::size_t> map;
  for (const auto& c : text::chars(t)) {
    const std::string part = text::lower(t.substr(c.at, c.size));
    lower += part;
    map.insert(map.end(), part.size(), c.at);
  }
  map.push_back(t.size());
  return {std::move(lower), std::move(map)};
}

std::size_t char_count(std::string_view s) { return text::chars(s).size(); }

// Drops the last `n` characters.
std::string_view drop_chars(std::string_view s, std::size_t n) {
  std::size_t end = s.size();
  for (; n > 0 && end > 0; --n) {
    // Steps back over UTF-8 continuation bytes, whose top bits are 10, to the first byte of the
    // character. A count beyond the length leaves an empty view.
    --end;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  return s.substr(0, end);
}

}  // namespace

// Tests run on a lower-case copy while `t` keeps the user's capitals. Text that is only a time
// phrase comes back empty.
std::string clean_city(std::string_view text) {
  std::string_view t = utf8::trim(text);
  {
    // Removes a possessive ending, so "London's" becomes "London".
    const std::string lower = text::lower(t);
    if (lower.ends_with("'s") || lower.ends_with("s'")) t = utf8::trim(drop_chars(t, 2));
  }
  // Phrases can be stacked: "Paris right now today" loses "today" in the first round and "right
  // now" in the second. A round without a match ends the loop.
  for (bool again = true; again;) {
    again = false;
    const std::string lower = text::lower(t);
    for (auto phrase : kTimePhrases)
      if (lower.ends_with(phrase)) {
        // Counts characters, not bytes, because the lower-case copy and `t` may differ in byte
        // length.
        t = utf8::trim(drop_chars(t, char_count(phrase)));
        again = true;
        break;
      }
  }
  return std::string(t);
}

// Three outcomes: no value if no weather word occurs, an empty string for a weather question
// without a recognised place, otherwise the place.
std::optional<std::string> is_weather_query(std::string_view question) {
  const std::string lower_question = text::lower(question);
  bool weather = false;
  for (auto w : kWeatherWords) weather = weather || contains_phrase(lower_question, w);
  if (!weather) return std::nullopt;

  std::string t(question);
  // Takes time phrases out of the middle, so that "weather tomorrow in Oslo" can match "weather in
  // ". The space put in keeps the neighbouring words apart, and the loop after it repeats until no
  // double space is left. This step is case-sensitive; clean_city later removes a capitalised
  // phrase at the end.
  for (auto phrase : kTimePhrases) replace_all(t, phrase, " ");
  while (t.find("  ") != std::string::npos) replace_all(t, "  ", " ");
  const std::string trimmed(utf8::trim(t));
  // The search runs on the lower case `l`, and the map turns its positions into positions in
  // `trimmed`, from which the place is cut with its capitals.
  const auto [l, map] = lower_with_map(trimmed);

  for (auto prefix : kPlacePrefixes) {
    const auto pos = l.find(prefix);
    if (pos == std::string::npos) continue;
    std::string_view rest = utf8::trim(std::string_view(trimmed).substr(map[pos + prefix.size()]));
    // Ends the place at the first such mark: "Paris, France?" gives "Paris". Without one, npos
    // keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("?.,"));
    std::string place = clean_city(rest);
    // If nothing remains after cleaning, the next prefix gets a try.
    if (!place.empty()) return place;
  }
  // Handles the place before the word, as in "Oslo weather". The leading space excludes a question
  // that starts with "weather".
  if (const auto pos = l.find(" weather"); pos != std::string::npos) {
    std::string_view before = utf8::trim(std::string_view(trimmed).substr(0, map[pos]));
    // Openers come off in list order: "what is the Oslo" loses "what is ", then "the ", and leaves
    // "Oslo".
    for (auto opener : kQuestionOpeners)
      while (iequals_ascii_prefix(before, opener)) before.remove_prefix(opener.size());
    std::string place = clean_city(utf8::trim(before));
    // Leftovers of one or two bytes are not taken as a place.
    if (place.size() > 2) return place;
  }
  return std::string();
}

// Some neighbouring codes share one text, so the code cannot be recovered from it. A code without
// a case, such as 4, gives "Unknown".
std::string weather_code_text(std::uint8_t code) {
  switch (code) {
    case 0: return "Clear sky";
    case 1: return "Mainly clear";
    case 2: return "Partly cloudy";
    case 3: return "Overcast";
    case 45: case 48: return "Fog";
    case 51: return "Light drizzle";
    case 53: return "Moderate drizzle";
    case 55: return "Dense drizzle";
    case 56: case 57: return "Freezing drizzle";
    case 61: return "Slight rain";
    case 63: return "Moderate rain";
    case 65: return "Heavy rain";
    case 66: case 67: return "Freezing rain";
    case 71: return "Slight snowfall";
    case 73: return "Moderate snowfall";
    case 75: return "Heavy snowfall";
    case 77: return "Snow grains";
    case 80: return "Slight rain showers";
    case 81: return "Moderate rain showers";
    case 82: return "Violent rain showers";
    case 85: return "Slight snow showers";
    case 86: return "Heavy snow showers";
    case 95: return "Thunderstorm";
    case 96: case 99: return "Thunderstorm with hail";
    default: return "Unknown";
  }
}

std::string weather_answer(const std::string& label, const records::OmResp& f) {
  using text::print_fixed;
  const auto& c = f.current;
  // Fahrenheit is computed here from the Celsius value: 20.5 gives 68.9. The multiplication comes
  // first so that 9 / 5 is not an integer division.
  std::string out = fmt::format(
      "**Weather in {}** \u2014 {}\n\U0001F321 {}°C ({}°F), feels like {}°C\n\U0001F4A7 Humidity: {}% | \U0001F4A8 Wind: {} "
      "km/h | \u2601 Cloud: {}%\n\U0001F327 Precip: {} mm\n",
      label, weather_code_text(c.weather_code), print_fixed(c.temperature_2m, 1),
      print_fixed(c.temperature_2m * 9 / 5 + 32, 1), print_fixed(c.apparent_temperature, 1),
      print_fixed(c.relative_humidity_2m, 0), print_fixed(c.wind_speed_10m, 1), print_fixed(c.cloud_cover, 0),
      print_fixed(c.precipitation, 1));
  const auto& d = f.daily;
  // Without daily data the answer ends after the current conditions.
  if (!d.time.empty()) {
    out += "\n**3-day forecast:**\n";
    // d.time sets the number of days, at most three. The other lists are matched to it by index
    // and may be shorter, so each has its own bounds check.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, d.time.size()); ++i) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      // A missing entry and an entry without a value both show as 0%.
      const std::uint32_t rain =
          i < d.precipitation_probability_max.size() ? d.precipitation_probability_max[i].value_or(0) : 0;
      // A missing temperature is printed as "NaN" and a missing weather code as "Unknown", so the
      // day keeps its line.
      out += fmt::format("\u2022 {} \u2014 {} | High {}°C / Low {}°C | Rain {}%\n", d.time[i],
                         i < d.weather_code.size() ? weather_code_text(d.weather_code[i]) : "Unknown",
                         print_fixed(i < d.temperature_2m_max.size() ? d.temperature_2m_max[i] : nan, 1),
                         print_fixed(i < d.temperature_2m_min.size() ? d.temperature_2m_min[i] : nan, 1), rain);
    }
  }
  return out;
}

}  // namespace zembra::data_router
