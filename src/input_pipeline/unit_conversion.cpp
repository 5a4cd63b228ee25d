/*
 * Finds a number, a source unit and a later target unit in a question and prints the converted
 * value. The text is first reduced to a form that begins with the number; then the temperature
 * rows and the length, weight and speed tables are searched in that order, and the first row that
 * fires gives the answer. Units are matched as plain substrings, so row order and the blanks
 * inside aliases matter.
 */
#include "input_pipeline/unit_conversion.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "input_pipeline/numbers.h"
#include "util/utf8.h"

namespace zembra::input_pipeline {

namespace {

using Aliases = std::initializer_list<std::string_view>;

// Temperature rows have their own formulas, evaluated left to right as written.
struct TemperatureRow {
  Aliases sources;
  Aliases targets;
  // Because `x` comes first, each step is done in double; 5 / 9 on its own would be an integer
  // division giving 0.
  double (*convert)(double);
  std::string_view unit;
};

const std::array<TemperatureRow, 5> kTemperature = {{
    {{"\u00b0f", "f ", "fahrenheit"}, {"\u00b0c", "celsius", " c", "centigrade"},
     [](double x) { return (x - 32) * 5 / 9; }, "\u00b0C"},
    {{"\u00b0c", "celsius", "centigrade"}, {"\u00b0f", "fahrenheit", " f"}, [](double x) { return x * 9 / 5 + 32; },
     "\u00b0F"},
    {{"\u00b0c", "celsius", "centigrade"}, {"kelvin", " k"}, [](double x) { return x + 273.15; }, "K"},
    {{"kelvin", " k"}, {"\u00b0c", "celsius"}, [](double x) { return x - 273.15; }, "\u00b0C"},
    {{"\u00b0f", "fahrenheit"}, {"kelvin", " k"}, [](double x) { return (x - 32) * 5 / 9 + 273.15; }, "K"},
}};

// Blanks in short aliases keep them from matching inside words: " m " needs one on both sides. "5
// m to ft" matches it and the target " ft", giving 16.4042 feet.
const std::array<FactorRow, 6> kLength = {{
    {{"km", "kilometer", "kilometre"}, {"mile", "mi "}, 0.621371, "miles"},
    {{"mile", " mi "}, {"km", "kilometer", "kilometre"}, 1.609344, "km"},
    {{"meter", "metre", " m "}, {"feet", "foot", " ft"}, 3.28084, "feet"},
    {{"feet", "foot", " ft"}, {"meter", "metre"}, 0.3048, "metres"},
    {{"inch", " in "}, {"centimeter", "centimetre", "cm"}, 2.54, "cm"},
    {{"cm", "centimeter", "centimetre"}, {"inch", " in "}, 0.393701, "inches"},
}};

// Answers show the alias that matched, not the word typed: in "5 lbs to kg" the alias "lb" is
// found first, so the reply starts with "5 lb".
const std::array<FactorRow, 6> kWeight = {{
    {{"kg", "kilogram"}, {"lb", "lbs", "pound"}, 2.20462, "lbs"},
    {{"lb", "lbs", "pound"}, {"kg", "kilogram"}, 0.453592, "kg"},
    {{"gram", " g "}, {"ounce", " oz "}, 0.035274, "oz"},
    {{"ounce", " oz "}, {"gram", " g "}, 28.3495, "grams"},
    {{"tonne", "metric ton"}, {"lb", "lbs", "pound"}, 2204.62, "lbs"},
    {{"tonne", "metric ton"}, {"kg", "kilogram"}, 1000, "kg"},
}};

// Searched last. "10 km/h to mph" does contain the length alias "km", but no mile alias follows
// it, so the text gets this far.
const std::array<FactorRow, 4> kSpeed = {{
    {{"km/h", "kph", "kmh"}, {"mph", "miles per hour"}, 0.621371, "mph"},
    {{"mph", "miles per hour"}, {"km/h", "kph", "kmh"}, 1.609344, "km/h"},
    {{"knot", "kn "}, {"km/h", "kph"}, 1.852, "km/h"},
    {{"knot", "kn "}, {"mph"}, 1.15078, "mph"},
}};

struct Match {
  double number;
  std::string_view alias;
};

// The first source alias of a row whose first occurrence has a number before it and a target alias
// after it.
std::optional<Match> fire(std::string_view form, Aliases sources, Aliases targets) {
  for (std::string_view alias : sources) {
    const std::size_t at = form.find(alias);
    if (at == std::string_view::npos) continue;
    // Everything before the alias must be one number. That rejects matches inside longer words: in
    // "10 kilometers to feet" the alias "meter" has "10 kilo" before it and is skipped.
    const auto number = numbers::read_without_commas(utf8::trim(form.substr(0, at)));
    if (!number) continue;
    const std::string_view after = form.substr(at + alias.size());
    for (std::string_view target : targets)
      if (after.find(target) != std::string_view::npos) return Match{*number, alias};
  }
  return std::nullopt;
}

// Whole when only a little above its truncated value (one-sided), else with `decimals`.
std::string print_result(double r, int decimals, bool cut) {
  // 2.004 prints as "2", while 1.998 is 0.998 above its truncated value and keeps its decimals.
  if (std::fabs(r - std::trunc(r)) < 0.005) return numbers::print_whole(std::round(r));
  const std::string fixed = numbers::print_fixed(r, decimals);
  // Temperatures keep both decimals, as in "37.50"; factor results are cut, so 2.5400 becomes
  // "2.54".
  return cut ? numbers::cut(fixed) : fixed;
}

std::string conversion_form(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  std::string_view u = utf8::trim(lower);
  while (!u.empty() && u.back() == '?') u.remove_suffix(1);
  // The prefixes must go, or the text before the unit would be "convert 10" and not read as a
  // number. They are tried once each in this order, so "convert what is" is removed completely.
  for (std::string_view prefix : {"convert ", "what is ", "how many "})
    while (u.starts_with(prefix)) u.remove_prefix(prefix.size());
  // Returns a copy because the view points into the local `lower`.
  return std::string(utf8::trim(u));
}

}  // namespace

// The spans refer to constant tables at namespace scope, so they stay valid after the call.
std::span<const FactorRow> length_table() { return kLength; }
std::span<const FactorRow> weight_table() { return kWeight; }
std::span<const FactorRow> speed_table() { return kSpeed; }

std::optional<std::string> convert_by_factor(std::string_view form, std::span<const FactorRow> table) {
  for (const FactorRow& row : table) {
    // The alias is trimmed for printing because some carry blanks that serve only the matching.
    if (auto m = fire(form, row.sources, row.targets))
      return fmt::format("{} {} = **{} {}**.", numbers::print_number(m->number), utf8::trim(m->alias),
                         print_result(m->number * row.factor, 4, true), row.unit);
  }
  return std::nullopt;
}

std::optional<std::string> convert_units(std::string_view text) {
  const std::string form = conversion_form(text);
  for (const TemperatureRow& row : kTemperature) {
    if (auto m = fire(form, row.sources, row.targets))
      return fmt::format("{}{} = **{}{}**.", numbers::print_number(m->number), utf8::trim(m->alias),
                         print_result(row.convert(m->number), 2, false), row.unit);
  }
  for (auto table : {length_table(), weight_table(), speed_table()})
    if (auto answer = convert_by_factor(form, table)) return answer;
  return std::nullopt;
}

}  // namespace zembra::input_pipeline
