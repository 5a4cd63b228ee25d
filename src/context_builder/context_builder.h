#pragma once
// Fits a chat turn's retrieved context into the token budget: every segment that fits stands under its
// own heading ("\n### {name}\n{text}\n"), cut at white space to its share of the budget. Shares follow
// a weight per kind (1: 0.4, 2 and 3: 0.2, 4 and up: 0.05, 0: the whole budget), scaled up when few kinds
// are present; room a segment leaves passes on to the next. Tokens are estimated as ⌈bytes / 4⌉.
//
//   std::vector<context_builder::ContextSegment> segs = {{"VAULT_CONTEXT", vault_text, 1},
//                                                       {"WEB_RESULTS", block, 2}};
//   std::string context = context_builder::build_context(std::move(segs), app_state.context_token_budget);
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/hardware_profile.h"

namespace zembra::context_builder {

struct ContextSegment {
  std::string name;  // heading and log label
  std::string text;
  std::uint8_t kind = 0;  // selects the weight; also the order of the segments
};

inline constexpr std::uint64_t kSmallBudget = 2596;
inline constexpr std::uint64_t kLargeBudget = 6692;

// 6692 tokens when the GPU tier is Mid or High, else 2596.
std::uint64_t token_budget_for(llm::watchdog::GpuTier tier);

// ⌈bytes / 4⌉.
std::uint64_t estimate_tokens(std::string_view text);

// The segments stably sorted by kind, each appended while the budget lasts; empty when none is.
std::string build_context(std::vector<ContextSegment> segments, std::uint64_t budget);

// The text when it has at most 4 × b bytes; otherwise its prefix up to the last white-space character
// that starts before that limit (moved back to a character boundary), or up to the limit when there is
// none, followed by "…".
std::string truncate_to_budget(std::string_view text, std::uint64_t b);

// The non-zero kinds, in list order.
std::vector<std::uint8_t> collect_segment_tags(const std::vector<ContextSegment>& segments);

}  // namespace zembra::context_builder
