/*
 * Turns question text into doubles and doubles back into answer text. Reading checks the syntax
 * itself before std::from_chars computes the value, so partly numeric text is refused as a whole.
 * Printing offers shortest, fixed and whole-number forms, and callers choose by testing the value
 * first. Nothing here keeps state.
 */
#include "input_pipeline/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zembra::input_pipeline::numbers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters of `a`; the second argument must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal magnitude of a syntactically valid unsigned number: positive when its value is at least 1.
long long decimal_magnitude(std::string_view body) {
  std::size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = exponent * 10 + (c - '0');
      // Stopping here also keeps a very long exponent from overflowing the integer.
      if (exponent > 1'000'000'000) break;  // far beyond any double either way
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first);
  const std::size_t first_fraction = fraction.find_first_not_of('0');
  // The lowest value keeps a zero with a huge exponent, such as "0e400", from counting as large.
  if (first_fraction == std::string_view::npos) return std::numeric_limits<long long>::min();  // zero
  return exponent - static_cast<long long>(first_fraction);
}

// digits with an optional point (at least one digit), then an optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Callers must have ruled out finite values, since anything that is neither NaN nor negative comes
// back as "inf".
std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::optional<double> read(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off here because std::from_chars does not accept a leading plus. Only one is
  // removed, so "+-5" fails the syntax check below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // std::from_chars stops at the first character it cannot use, so "10 km" would read as 10
  // without this check of the whole text.
  if (!is_decimal(body)) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // This error covers both too large and too small and leaves `value` unset, so the magnitude
  // decides between infinity and zero.
  if (r.ec == std::errc::result_out_of_range) {
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Multiplying by the sign also keeps minus zero for "-0".
  return sign * value;
}

// Commas are dropped wherever they stand: "1,000" reads as 1000, and a lone "," leaves empty text,
// which fails.
std::optional<double> read_without_commas(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != ',') plain.push_back(c);
  return read(plain);
}

std::string print_number(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // The shortest round-trip digits (scientific form), written out without the exponent: 1e308 is a one
  // and 308 zeros, not the double's exact expansion.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  // std::from_chars accepts a minus but no plus, so the plus in "e+01" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // The exponent places the point among the n digits. 20 is "2e+01": one digit, so one zero is
  // appended. 12.5 is "1.25e+01": the point goes after two digits. 0.05 is "5e-02": one zero
  // follows "0.".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string print_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  // The largest double has 309 digits before the point; with sign and point that leaves room for
  // 89 decimals.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string cut(std::string text) {
  // Without this test "100" would lose its zeros and become "1".
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string print_whole(double v) {
  // Converting a double outside the integer's range is undefined behaviour, hence the checks
  // before the cast. The upper one includes 2^63 itself, which is one more than the largest value,
  // while -2^63 still fits. The cast drops any fraction, so callers pass values that are already
  // whole.
  constexpr double kTwo63 = 9223372036854775808.0;
  std::int64_t n = 0;
  if (std::isnan(v)) n = 0;
  else if (v >= kTwo63) n = std::numeric_limits<std::int64_t>::max();
  else if (v < -kTwo63) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(v);
  return std::to_string(n);
}

}  // namespace zembra::input_pipeline::numbers
