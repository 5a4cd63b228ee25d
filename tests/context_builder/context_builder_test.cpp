// The context builder: shares by kind in 32-bit floats, carry, framing, cuts at white space ending in
// "…", the 20-token rule, and its three log lines.
#include "context_builder/context_builder.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/log.h"

namespace cb = zembra::context_builder;
namespace zlog = zembra::log;
using cb::ContextSegment;

namespace {

const std::string kEllipsis = "\u2026";

// The allowances the truncation lines report, in walk order.
std::vector<std::uint64_t> allowances(const zlog::Capture& capture) {
  std::vector<std::uint64_t> out;
  const std::regex budget(R"(\(budget ~(\d+) tokens\))");
  for (const auto& r : capture.records()) {
    std::smatch m;
    if (r.target == "zembra_desktop::context_builder" && std::regex_search(r.message, m, budget))
      out.push_back(std::stoull(m[1]));
  }
  return out;
}

TEST(ContextBuilder, BudgetFollowsTheGpuTier) {
  using zembra::llm::watchdog::GpuTier;
  EXPECT_EQ(cb::token_budget_for(GpuTier::None), 2596u);
  EXPECT_EQ(cb::token_budget_for(GpuTier::Mid), 6692u);
  EXPECT_EQ(cb::token_budget_for(GpuTier::High), 6692u);
}

TEST(ContextBuilder, WorkedShares) {
  struct Case {
    std::uint64_t budget;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {2596, {1, 2, 3}, {1095, 543, 543}},
      {2596, {1}, {2198}},
      {6692, {1, 2, 3}, {2836, 1414, 1414}},
      {2596, {2, 2}, {2198, 2198}},  // kind 2 counted once: both get the full, scaled 0.2 share
      {2596, {3, 1, 2}, {1095, 543, 543}},  // sorted by kind
  };
  for (const auto& c : cases) {
    zlog::Capture capture;
    std::vector<ContextSegment> segs;
    // No white space: each text is cut right at its limit and leaves no carry.
    for (std::uint8_t k : c.kinds) segs.push_back({"S" + std::to_string(k), std::string(40000, 'x'), k});
    cb::build_context(std::move(segs), c.budget);
    EXPECT_EQ(allowances(capture), c.expected) << c.budget << " " << c.kinds.size();
  }
}

TEST(ContextBuilder, RoomLeftOverCarriesToTheNextSegment) {
  zlog::Capture capture;
  const std::string out = cb::build_context(
      {{"VAULT_CONTEXT", "abc", 1}, {"WEB_RESULTS", std::string(40000, 'x'), 2}}, 2596);
  // Kind 1: 1471 - 8 = 1463, uses 1 token; kind 2: 1462 + 735 - 8.
  EXPECT_EQ(allowances(capture), (std::vector<std::uint64_t>{2189}));
  EXPECT_TRUE(out.starts_with("\n### VAULT_CONTEXT\nabc\n\n### WEB_RESULTS\n"));
  EXPECT_TRUE(out.ends_with(kEllipsis + "\n"));
}

TEST(ContextBuilder, LargeVaultSegmentIsCutAtWhiteSpace) {
  zlog::Capture capture;
  std::string text;
  while (text.size() < 20000) text += "word" + std::to_string(text.size() % 97) + " ";
  text.resize(20000, 'z');
  const std::string out = cb::build_context({{"VAULT_CONTEXT", text, 1}}, 2596);
  ASSERT_TRUE(out.starts_with("\n### VAULT_CONTEXT\n"));
  const std::string body = out.substr(19, out.size() - 19 - 1);
  ASSERT_TRUE(body.ends_with(kEllipsis));
  const std::string kept = body.substr(0, body.size() - kEllipsis.size());
  EXPECT_LE(kept.size(), 8792u);
  EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(text[kept.size()], ' ');  // the cut stops right before a blank
  EXPECT_TRUE(capture.contains("[ContextBuilder] 'VAULT_CONTEXT' truncated 20000 \u2192 " +
                               std::to_string(kept.size() + 3) + " chars (budget ~2198 tokens)"));
}

TEST(ContextBuilder, AppendsFramedSegmentsAndLogsTheTotal) {
  zlog::Capture capture;
  EXPECT_EQ(cb::build_context({}, 2596), "");
  EXPECT_TRUE(capture.contains("[ContextBuilder] Assembled 0 segment(s), ~0 tokens / 2596 budget"));
  capture.clear();
  const std::string out =
      cb::build_context({{"PAST_SESSIONS", "p", 3}, {"VAULT_CONTEXT", "vault text", 1}, {"RAW", "r", 0}}, 2596);
  EXPECT_EQ(out, "\n### RAW\nr\n\n### VAULT_CONTEXT\nvault text\n\n### PAST_SESSIONS\np\n");
  // used: (1 + 8) + (3 + 8) + (1 + 8)
  EXPECT_TRUE(capture.contains("[ContextBuilder] Assembled 3 segment(s), ~29 tokens / 2596 budget"));
  for (const auto& r : capture.records())
    if (r.message.find("Assembled") != std::string::npos) EXPECT_EQ(r.level, zlog::Level::Debug);
}

TEST(ContextBuilder, TinyAllowanceLeavesOnlyTheEllipsis) {
  // T = 10, one kind-1 segment: floor(10 × 0.4 × 2.125) = 8, minus the framing: 0.
  EXPECT_EQ(cb::build_context({{"V", "hello", 1}}, 10), "\n### V\n" + kEllipsis + "\n");
  EXPECT_EQ(cb::build_context({{"V", "", 1}}, 10), "\n### V\n\n");
}

TEST(ContextBuilder, FullWindowSkipsEvenTinySegments) {
  zlog::Capture capture;
  // Kind 0 may use the whole budget: 100 - 8 = 92 tokens, 93 with the ellipsis; used = 101 > 100.
  const std::string out = cb::build_context({{"A", std::string(400, 'x'), 0}, {"B", "b", 1}}, 100);
  EXPECT_EQ(out.find("### B"), std::string::npos);
  EXPECT_TRUE(capture.contains("[ContextBuilder] Skipping segment 'B' \u2014 context window full (101/100 tokens used)"));
  bool warned = false;
  for (const auto& r : capture.records())
    if (r.message.starts_with("[ContextBuilder] Skipping")) warned = r.level == zlog::Level::Warn;
  EXPECT_TRUE(warned);
}

TEST(ContextBuilder, SegmentBeyondItsShareIsCutToWhatRemains) {
  // Two kind-2 segments of 2199 tokens each in a 2596 window: the second gets the 389 tokens left.
  const std::string out =
      cb::build_context({{"W1", std::string(40000, 'x'), 2}, {"W2", std::string(40000, 'y'), 2}}, 2596);
  const auto second = out.find("\n### W2\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(out.substr(second), "\n### W2\n" + std::string(389 * 4, 'y') + kEllipsis + "\n");
}

TEST(TruncateToBudget, CutsAtWhiteSpaceOrCharacterBoundary) {
  struct Case {
    std::string text;
    std::uint64_t budget;
    std::string out;
  } cases[] = {
      {std::string(40, 'a'), 10, std::string(40, 'a')},           // exactly 4 × b bytes: whole, no ellipsis
      {std::string(41, 'a'), 10, std::string(40, 'a') + "\u2026"},  // no white space: cut at the limit
      {"hello world again", 2, "hello\u2026"},
      {"hello\u00a0world again", 3, "hello\u2026"},  // any White_Space character
      {" leading", 1, "\u2026"},
      {"\u00e9\u00e9\u00e9", 1, "\u00e9\u00e9\u2026"},  // limit 4 is a boundary: two é kept
      {"ab\u6771\u4eac", 1, "ab\u2026"},         // limit 4 inside 東: back to 2
      {"", 0, ""},
      {"x", 0, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::truncate_to_budget(c.text, c.budget), c.out) << c.text;
}

TEST(ContextBuilder, SegmentTags) {
  EXPECT_EQ(cb::collect_segment_tags({{"a", "", 2}, {"b", "", 0}, {"c", "", 1}, {"d", "", 2}}),
            (std::vector<std::uint8_t>{2, 1, 2}));
  EXPECT_EQ(cb::estimate_tokens(""), 0u);
  EXPECT_EQ(cb::estimate_tokens("abcde"), 2u);
}

}  // namespace
