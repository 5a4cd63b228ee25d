#pragma once
// Answers that convert a number between units of temperature, length, weight and speed: a number, then
// a source unit, then (after it) a target unit, answered with one fixed-format line.
//
//   input_pipeline::convert_units("100 f to c")       // "100f = **37.78°C**."
//   input_pipeline::convert_units("10 km to miles")   // "10 km = **6.2137 miles**."
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembra::input_pipeline {

// One row of a factor table: result = number × factor.
struct FactorRow {
  std::initializer_list<std::string_view> sources;
  std::initializer_list<std::string_view> targets;
  double factor;
  std::string_view unit;
};

// The three factor tables, tried in this order after the temperature table.
std::span<const FactorRow> length_table();
std::span<const FactorRow> weight_table();
std::span<const FactorRow> speed_table();

// The answer for the normalised text of a turn, or nothing.
std::optional<std::string> convert_units(std::string_view text);

// The answer of the first row of `table` that fires on the conversion form `form` (lower-cased, trimmed,
// trailing "?" and the leading "convert ", "what is ", "how many " removed), or nothing.
std::optional<std::string> convert_by_factor(std::string_view form, std::span<const FactorRow> table);

}  // namespace zembra::input_pipeline
