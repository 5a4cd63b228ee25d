/*
 * Turns a list of segments into one context string in a single pass over the sorted list. Each
 * segment meets two limits in turn: the allowance of its kind, which may cut its text, and then
 * what is left of the whole budget, which may cut it again or drop it. The running totals live
 * inside build_context, so one call leaves nothing behind for the next.
 */
#include "context_builder/context_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::context_builder {

namespace {

constexpr std::string_view kLog = "context_builder";
constexpr std::uint64_t kFramingTokens = 8;
// Applies only to a segment that would need a second cut; one that fits as it is goes in however
// little is left.
constexpr std::uint64_t kMinRemaining = 20;

float weight_of(std::uint8_t kind) {
  switch (kind) {
    case 1: return 0.4f;
    case 2:
    case 3: return 0.2f;
    default: return 0.05f;
  }
}

// Float to unsigned by truncation, saturating (NaN and negatives give 0).
std::uint64_t to_u64(float v) {
  if (!(v > 0.0f)) return 0;
  // 2^64, which a float holds exactly. Converting a value this large is undefined behaviour, so it
  // is caught before the cast.
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void append_framed(std::string& out, std::string_view name, std::string_view text) {
  out += "\n### ";
  out += name;
  out += '\n';
  out += text;
  out += '\n';
}

}  // namespace

std::uint64_t token_budget_for(llm::watchdog::GpuTier tier) {
  return tier == llm::watchdog::GpuTier::Mid || tier == llm::watchdog::GpuTier::High ? kLargeBudget : kSmallBudget;
}

std::uint64_t estimate_tokens(std::string_view text) { return (static_cast<std::uint64_t>(text.size()) + 3) / 4; }

std::vector<std::uint8_t> collect_segment_tags(const std::vector<ContextSegment>& segments) {
  std::vector<std::uint8_t> tags;
  for (const auto& s : segments)
    if (s.kind != 0) tags.push_back(s.kind);
  return tags;
}

std::string truncate_to_budget(std::string_view text, std::uint64_t b) {
  // Multiplying a larger b by 4 would wrap round to a small limit.
  const std::uint64_t limit = b > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : b * 4;
  if (limit >= text.size()) return std::string(text);
  const std::size_t end = utf8::floor_char_boundary(text, static_cast<std::size_t>(limit));
  // Drops the last white space and the partial word after it: "hello world foo" with b = 2 is
  // first cut to 8 bytes, "hello wo", and gives "hello…".
  std::size_t keep = end;
  utf8::for_each_char(text.substr(0, end), [&](utf8::Char c, std::size_t i) {
    if (c.valid && utf8::is_white_space(c.code_point)) keep = i;
  });
  std::string out(text.substr(0, keep));
  out += "\u2026";
  return out;
}

std::string build_context(std::vector<ContextSegment> segments, std::uint64_t budget) {
  // Lower kinds draw on the budget first; within a kind the caller's order stays.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const ContextSegment& a, const ContextSegment& b) { return a.kind < b.kind; });

  std::vector<std::uint8_t> kinds = collect_segment_tags(segments);
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());  // sorted, so repeats are adjacent
  float h = 0.0f;
  for (std::uint8_t k : kinds) h += weight_of(k);
  // A kind counts once in h, however many segments it has. Kind 1 alone gives 0.85 / 0.4 = 2.125,
  // hence a share of 85% of the budget; kinds 1 to 5 sum to 0.9, and the floor of 1 keeps their
  // weights from shrinking.
  const float scale = h > 0.0f ? std::max(0.85f / h, 1.0f) : 1.0f;

  std::string out;
  std::uint64_t used = 0, carry = 0;
  std::size_t appended = 0;
  for (const ContextSegment& seg : segments) {
    std::uint64_t allowance = budget;
    if (seg.kind != 0) {
      const std::uint64_t share = to_u64(static_cast<float>(budget) * weight_of(seg.kind) * scale);
      allowance = carry + share < carry ? std::numeric_limits<std::uint64_t>::max() : carry + share;
    }
    allowance = saturating_sub(allowance, kFramingTokens);
    const std::string cut = truncate_to_budget(seg.text, allowance);
    const std::uint64_t tokens = estimate_tokens(cut);
    // Replaces the carry instead of adding to it, because the allowance already includes the
    // earlier one: 500 allowed and 300 taken pass on 200.
    if (seg.kind != 0) carry = saturating_sub(allowance, tokens);
    if (cut.size() < seg.text.size())
      log::info(kLog, "[ContextBuilder] '{}' truncated {} \u2192 {} chars (budget ~{} tokens)", seg.name,
                seg.text.size(), cut.size(), allowance);

    if (used + tokens <= budget) {
      append_framed(out, seg.name, cut);
      used += tokens + kFramingTokens;
      ++appended;
      continue;
    }
    // Framing is added to `used` after the fit test, so `used` may exceed the budget here and a
    // plain subtraction would wrap.
    const std::uint64_t remaining = saturating_sub(budget, used);
    if (remaining >= kMinRemaining) {
      const std::string fitted = truncate_to_budget(cut, remaining);
      append_framed(out, seg.name, fitted);
      used += estimate_tokens(fitted) + kFramingTokens;
      ++appended;
    } else {
      // The loop goes on, so a later, shorter segment can still fit.
      log::warn(kLog, "[ContextBuilder] Skipping segment '{}' \u2014 context window full ({}/{} tokens used)",
                seg.name, used, budget);
    }
  }
  log::debug(kLog, "[ContextBuilder] Assembled {} segment(s), ~{} tokens / {} budget", appended, used, budget);
  return out;
}

}  // namespace zembra::context_builder
