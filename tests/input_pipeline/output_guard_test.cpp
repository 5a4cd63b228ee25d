// Output guards: think blocks removed exactly as the loop pairs the first tags, and signs of personal
// data logged as warn records without the answer text.
#include "input_pipeline/output_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/log.h"

namespace ip = zembra::input_pipeline;
namespace zlog = zembra::log;

namespace {

TEST(StripThinkBlocks, PairsTheFirstTags) {
  // Each round takes the first opening and the first closing tag in the text. In the nested row
  // that pair ends after "inner", so "tail</think>" stays. When the first closing tag stands
  // before the first opening one, as in "x</think>y<think>z</think>w", or is missing, everything
  // from the opening tag on is cut, here "w" too. Tags match in lower case only, and the rest is
  // trimmed of Unicode white space.
  struct Case {
    const char* answer;
    const char* cleaned;
  } cases[] = {
      {"  plain answer \n", "plain answer"},
      {"<think>reasoning</think>\n\nThe answer.", "The answer."},
      {"a<think>1</think>b<think>2</think>c", "abc"},
      {"<think>outer<think>inner</think>tail</think> answer", "tail</think> answer"},
      {"answer <think>unfinished", "answer"},
      {"<think>only thinking", ""},
      {"x</think>y<think>z</think>w", "x</think>y"},
      {"<THINK>kept</THINK> Answer", "<THINK>kept</THINK> Answer"},
      {"<Think>a</Think>", "<Think>a</Think>"},
      {"", ""},
      {"\u3000<think>a</think>\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ip::strip_think_blocks(c.answer), c.cleaned) << c.answer;
}

struct Hit {
  std::string trace_id, pii_type;
};

std::vector<Hit> pii_hits(const std::string& answer, const std::string& trace_id, zlog::Capture& capture) {
  // Without clearing, records of the call before would be counted again.
  capture.clear();
  ip::check_output_pii(answer, trace_id);
  std::vector<Hit> hits;
  for (const auto& r : capture.records()) {
    if (r.target != "zembra_desktop::input_pipeline") continue;
    EXPECT_EQ(r.level, zlog::Level::Warn);
    EXPECT_EQ(r.message, "[output-pipeline] PII pattern detected in LLM output \u2014 review recommended");
    // An empty answer would be found at position 0 of the line, so this check needs an answer with
    // text in it.
    EXPECT_EQ(r.line.find(answer), std::string::npos) << "the answer text must never be logged";
    Hit h;
    for (const auto& f : r.fields) {
      // std::get throws when the field holds another type, so both values must be logged as
      // strings.
      if (f.key == "trace_id") h.trace_id = std::get<std::string>(f.value);
      if (f.key == "pii_type") h.pii_type = std::get<std::string>(f.value);
    }
    hits.push_back(h);
  }
  return hits;
}

TEST(CheckOutputPii, OneWarnPerPatternFound) {
  zlog::Capture capture;
  // The types come in the fixed order of the patterns, not in the order of the text: in the last
  // row PASSPORT stands before ssn but is reported after it. Letter case does not count, and
  // "@zembra" with no name before the sign is enough for an email hit.
  struct Case {
    std::string answer;
    std::vector<std::string> types;
  } cases[] = {
      {"Nothing personal here.", {}},
      {"Write to ana.lopez@example.org today", {"possible email address"}},
      {"Your Credit Card and its CVV code", {"possible credit card reference", "possible CVV reference"}},
      {"classness", {"possible SSN reference"}},  // no word boundaries
      {"follow @zembra; PASSPORT and ssn and cvv, credit card",
       {"possible email address", "possible SSN reference", "possible passport reference",
        "possible credit card reference", "possible CVV reference"}},
  };
  for (const auto& c : cases) {
    const auto hits = pii_hits(c.answer, "trace-7", capture);
    // Stops the test on unequal sizes, which keeps both indexes below in range.
    ASSERT_EQ(hits.size(), c.types.size()) << c.answer;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].pii_type, c.types[i]);
      EXPECT_EQ(hits[i].trace_id, "trace-7");
    }
  }
  // The pipeline passes an empty trace id.
  const auto hits = pii_hits("mail me at x@y.z", "", capture);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].trace_id, "");
}

}  // namespace
