#pragma once
// Answers that need no language model: small talk, questions about the assistant, a help text,
// one-operator arithmetic, percentages, the local date and time, weekday questions and unit conversions.
// A chain of fixed tests; the first that fires gives the answer, and most texts get none. Nothing here
// touches the network, the database or a model.
//
//   input_pipeline::canned_reply("What is 2 plus 2?")   // "The answer is 4."
//   input_pipeline::canned_reply("best pizza in rome")  // nothing: the turn goes on to the model
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/time_zone.h"

namespace zembra::input_pipeline {

// The answer for this turn's text (normalised here again), or nothing. Date and time answers use one
// reading of the real clock in the machine's time zone.
std::optional<std::string> canned_reply(std::string_view text);
// The same with the clock and zone given (tests).
std::optional<std::string> canned_reply(std::string_view text, const platform::Clock& clock,
                                        const platform::TimeZone& zone);

// The text without any of its white-space characters.
std::string fold_for_matching(std::string_view text);

}  // namespace zembra::input_pipeline
