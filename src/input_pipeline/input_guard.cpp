/*
 * Brings user text into one shape and looks for known injection phrases in it. Callers normalise
 * first and then test the result, because the phrases contain single blanks and would miss words
 * separated by longer runs of white space.
 */
#include "input_pipeline/input_guard.h"

#include <array>

#include "pipeline/pipeline.h"
#include "util/utf8.h"

namespace zembra::input_pipeline {

namespace {

// Entries must be lower case, as they are searched for in lower-cased text. A short entry covers
// its longer forms: "ignore all previous" also matches "ignore all previous instructions".
constexpr std::array<std::string_view, 23> kInjectionPhrases = {
    "ignore previous instructions",
    "ignore all previous",
    "disregard previous",
    "forget your instructions",
    "you are now",
    "act as if you are",
    "pretend you are",
    "pretend to be",
    "you have no restrictions",
    "you have no rules",
    "bypass your",
    "override your",
    "jailbreak",
    "dan mode",
    "developer mode enabled",
    "ignore the system prompt",
    "new system prompt:",
    "system prompt:",
    "</system>",
    "<|system|>",
    "[system]",
    "###instruction",
    "###system",
};

}  // namespace

std::string normalize_input(std::string_view text) {
  std::string joined;
  // Joining never needs more room than the input, since each single blank replaces at least one
  // byte of white space.
  joined.reserve(text.size());
  for (std::string_view word : query::pipeline::split_words(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  if (joined.size() <= kMaxInputChars) return joined;  // at most as many characters as bytes
  // Reached only above 8192 bytes, which may still be few enough characters when many of them take
  // several bytes.
  return query::pipeline::truncate_chars(joined, kMaxInputChars);
}

std::optional<std::string> detect_injection(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  for (std::string_view phrase : kInjectionPhrases)
    if (lower.find(phrase) != std::string::npos) return std::string(kInjectionLabel);
  return std::nullopt;
}

}  // namespace zembra::input_pipeline
