#pragma once
// The door of every chat turn: the user's text in one canonical shape, and the test for known
// prompt-injection phrases. Both are pure and never fail.
//
//   std::string t = input_pipeline::normalize_input("  hello\u00a0 world ");   // "hello world"
//   if (input_pipeline::detect_injection(t)) ...                              // "INJECTION_DETECTED"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::input_pipeline {

inline constexpr std::size_t kMaxInputChars = 8192;
inline constexpr std::string_view kInjectionLabel = "INJECTION_DETECTED";
// The error a turn ends with when the label comes back.
inline constexpr std::string_view kInjectionRejected =
    "INJECTION_REJECTED: Input contains patterns that violate usage policy.";

// The words of the text (runs of non-white-space characters) joined by single blanks, cut to its first
// 8192 characters.
std::string normalize_input(std::string_view text);

// "INJECTION_DETECTED" when the lower-cased text contains one of the known injection phrases as a plain
// substring; nothing otherwise.
std::optional<std::string> detect_injection(std::string_view text);

}  // namespace zembra::input_pipeline
