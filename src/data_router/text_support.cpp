/*
 * Forwards the router's text and number helpers to the shared utf8, query and input_pipeline
 * functions without keeping state; only chars adds a step, collecting characters from a callback.
 */
#include "data_router/text_support.h"

#include "input_pipeline/numbers.h"
#include "pipeline/pipeline.h"
#include "util/utf8.h"

namespace zembra::data_router::text {

std::string lower(std::string_view text) { return utf8::to_lower(text); }
// The views need the text to stay alive; last_number_with_end also computes byte offsets from
// their addresses.
std::vector<std::string_view> words(std::string_view text) { return query::pipeline::split_words(text); }
bool is_alphanumeric(char32_t c) { return utf8::is_alphanumeric(c); }

std::vector<Char> chars(std::string_view text) {
  std::vector<Char> out;
  utf8::for_each_char(text, [&](const utf8::Char& c, std::size_t at) { out.push_back({c.code_point, at, c.size, c.valid}); });
  return out;
}

std::optional<double> read_number(std::string_view text) { return input_pipeline::numbers::read(text); }
std::optional<double> read_without_commas(std::string_view text) {
  return input_pipeline::numbers::read_without_commas(text);
}
std::string print_number(double v) { return input_pipeline::numbers::print_number(v); }
std::string print_fixed(double v, int decimals) { return input_pipeline::numbers::print_fixed(v, decimals); }

}  // namespace zembra::data_router::text
