/*
 * Cleans a finished model answer of its think blocks and, as a separate step, logs hints of
 * personal data in it. The first function returns a new string; the second only writes log
 * records.
 */
#include "input_pipeline/output_guard.h"

#include <array>
#include <utility>

#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::input_pipeline {

namespace {

constexpr std::string_view kLog = "input_pipeline";
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPiiPatterns = {{
    {"@", "possible email address"},
    {"SSN", "possible SSN reference"},
    {"passport", "possible passport reference"},
    {"credit card", "possible credit card reference"},
    {"cvv", "possible CVV reference"},
}};

}  // namespace

std::string strip_think_blocks(std::string_view answer) {
  std::string text(answer);
  for (;;) {
    const std::size_t open = text.find(kOpen);
    const std::size_t close = text.find(kClose);
    // Each pass erases one pair, so the loop ends. "<think>a</think>Hi" has its closing tag at 8,
    // so 16 characters go and "Hi" remains.
    if (open == std::string::npos || close == std::string::npos) break;
    const std::size_t end = close + kClose.size();
    // The first closing tag stands before the first opening one, so there is no block to erase
    // between them.
    if (open >= end) break;
    text.erase(open, end - open);
  }
  // An unclosed block runs to the end of the answer: "Hi <think>abc" becomes "Hi".
  if (const std::size_t open = text.find(kOpen); open != std::string::npos) text.resize(open);
  return std::string(utf8::trim(text));
}

void check_output_pii(std::string_view answer, std::string_view trace_id) {
  // Checked first so that the answer is not copied and searched when warnings are off.
  if (!log::enabled(log::Level::Warn, kLog)) return;
  const std::string lower = utf8::to_lower(answer);
  for (const auto& [pattern, label] : kPiiPatterns) {
    // The pattern is lower-cased too, because the table holds "SSN" in capitals. Repeated hits of
    // one pattern still give one record.
    if (lower.find(utf8::to_lower(pattern)) == std::string::npos) continue;
    log::write(log::Level::Warn, kLog,
               "[output-pipeline] PII pattern detected in LLM output \u2014 review recommended",
               {{"trace_id", trace_id}, {"pii_type", label}});
  }
}

}  // namespace zembra::input_pipeline
