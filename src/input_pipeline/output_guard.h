#pragma once
// Guards on the model's finished answer: reasoning sections between think tags removed, and signs of
// personal data logged (never the answer itself). Neither fails.
//
//   std::string answer = input_pipeline::strip_think_blocks(raw);
//   input_pipeline::check_output_pii(answer, "");   // warn records only; the answer is unchanged
#include <string>
#include <string_view>

namespace zembra::input_pipeline {

// Pairs the first "<think>" with the first "</think>" and removes that block, again and again, while the
// opening tag stands before the closing one; then cuts at a remaining "<think>" and trims white space.
// Tags are exact and case-sensitive.
std::string strip_think_blocks(std::string_view answer);

// One warn record (target zembra_desktop::input_pipeline, fields trace_id and pii_type) for each of
// "@", "SSN", "passport", "credit card", "cvv" found in the lower-cased answer.
void check_output_pii(std::string_view answer, std::string_view trace_id);

}  // namespace zembra::input_pipeline
