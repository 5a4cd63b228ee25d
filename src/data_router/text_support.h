#pragma once
// The router's text and number rules, taken from the chat pipeline's shared helpers: the Unicode lower
// case and alphanumerics (util/utf8.h), white-space words (query::pipeline::split_words), and numbers read
// and printed as the canned answers do (input_pipeline/numbers.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::data_router::text {

std::string lower(std::string_view text);                       // full Unicode lower case, root locale
std::vector<std::string_view> words(std::string_view text);     // runs of non-white-space characters
bool is_alphanumeric(char32_t c);                               // Alphabetic, or a numeric category
// The characters of a text: code point (U+FFFD for an ill-formed sequence), byte offset, byte length.
struct Char {
  char32_t code_point;
  std::size_t at, size;
  bool valid;
};
std::vector<Char> chars(std::string_view text);
std::optional<double> read_number(std::string_view text);       // one decimal number (inf, nan too)
std::optional<double> read_without_commas(std::string_view text);
std::string print_number(double v);          // shortest round trip, no exponent; "inf", "-inf", "NaN"
std::string print_fixed(double v, int decimals);  // exact ties to even; "inf", "-inf", "NaN"

}  // namespace zembra::data_router::text
