#pragma once
// How the canned answers read numbers from a question and print them back.
//
// Reading takes exactly one decimal number: an optional sign ("+" too), digits with an optional decimal
// point, an optional exponent, or the words inf, infinity and nan in any case. Anything else, blanks
// included, fails. A value too large for a double reads as ±infinity, one too small as 0.
//
//   numbers::read("+5")           // 5
//   numbers::read("1e400")        // inf
//   numbers::print_number(12.5)   // "12.5"; 20 -> "20"; 0.1 -> "0.1"; never an exponent
//   numbers::cut(numbers::print_fixed(2.5, 6))   // "2.5"
#include <optional>
#include <string>
#include <string_view>

namespace zembra::input_pipeline::numbers {

std::optional<double> read(std::string_view text);
// read() after deleting every "," (thousands separators).
std::optional<double> read_without_commas(std::string_view text);

// The shortest decimal that reads back as the same double, without an exponent ("inf", "-inf", "NaN").
std::string print_number(double v);
// Fixed point with exactly `decimals` digits after the point, exact ties to even ("inf", "-inf", "NaN").
std::string print_fixed(double v, int decimals);
// Trailing zeros, then trailing points, removed ("2.500000" -> "2.5", "3.000000" -> "3").
std::string cut(std::string text);
// As a signed 64-bit integer, beyond its range its largest or smallest value (finite values only).
std::string print_whole(double v);

}  // namespace zembra::input_pipeline::numbers
