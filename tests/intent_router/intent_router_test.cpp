// The intent router: the four expressions exactly as written, compiled with Unicode semantics, and the
// two tests with their first-match-wins order.
#include "intent_router/intent_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

namespace ir = zembra::intent_router;

namespace {

// A verbose pattern without its comment lines and white space (the pieces hold no literal blanks).
std::string assembled(std::string_view written) {
  std::istringstream in{std::string(written)};
  std::string line, out;
  while (std::getline(in, line)) {
    // A '#' marks a comment line when it is the first visible character; further in, it stays part
    // of the pattern. A blank line gives npos and adds nothing to the result.
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    for (char c : line)
      if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

TEST(IntentRouterPatterns, AreThePiecesInOrder) {
  // The expected text is spelled out in pieces with "|" between the alternatives, so a changed,
  // lost or moved piece in the router's pattern fails the comparison, even where the matching
  // would stay the same.
  const std::string conversational =
      std::string(R"(^\s*(hello|hi|hey|howdy|greetings|)") + R"(good\s+(morning|afternoon|evening|night)|)" +
      R"(sup|what'?s\s+up)[!,.\s]*$)" + "|" +
      R"(^\s*((ok|okay|thanks|thank\s+you|cheers|great|perfect|cool)[!,.\s]+)?)" +
      R"((ok|okay|thanks|thank\s+you|sure|got\s+it|understood|alright|)" +
      R"(great|perfect|cool|cheers|noted|sounds\s+good|)" +
      R"(i\s+see|i\s+understand|makes\s+sense|you'?re\s+right|)" +
      R"(that('?s|\s+is|\s+was)\s+(right|correct|true|helpful|clear|good|great|)" +
      R"(interesting|fair\s+enough))[!,.\s]*$)" + "|" + R"(\b(who\s+are\s+you|what\s+are\s+you|)" +
      R"(are\s+you\s+an?\s+(ai|bot|assistant|human|person)|)" +
      R"(what\s+can\s+you\s+do|what('?s|\s+is)\s+your\s+name|)" +
      R"(do\s+you\s+have\s+feelings|are\s+you\s+sentient|are\s+you\s+conscious)\b)" + "|" +
      R"(\b(tell\s+me\s+a\s+joke|)" + R"(write\s+(me\s+)?(a\s+)?(poem|story|song|haiku|limerick|essay)|)" +
      R"(make\s+up\s+a\s+(story|joke)|compose\s+a\s+(poem|song)|)" + R"(give\s+me\s+a\s+joke)\b)" + "|" +
      R"(\bhow\s+(does|do|did|would|could|should|can|will|to)\b)" + "|" +
      R"(\bwhy\s+(is|are|does|do|would|should|did|can|)" +
      R"(can'?t|won'?t|doesn'?t|don'?t|isn'?t|aren'?t|was|were)\b)" + "|" + R"(\b(explain|clarify|elaborate)\b)" +
      "|" + R"(\bi\s+(don'?t|do\s+not)\s+understand\b)" + "|" +
      R"(\bi'?m\s+(confused|not\s+sure\s+(what|how|why|if))\b)" + "|" + R"(\bwhat\s+do\s+you\s+mean\b)" + "|" +
      R"(\b(can\s+you\s+(give|show)\s+(me\s+)?(an?\s+)?(example|illustration|demo)|)" +
      R"(give\s+me\s+an?\s+example)\b)" + "|" + R"(\b(rephrase|reword|simplify|shorten)\b)" + "|" +
      R"(\b(summari[sz]e|translate)\s+(that|this|it)\b)";
  EXPECT_EQ(assembled(ir::conversational_pattern()), conversational);

  const std::string advice =
      std::string(R"(\b(what\s+do\s+you\s+think\s+(about|of)?|do\s+you\s+like|)") +
      R"(what('?s|\s+is)\s+your\s+(favourite|favorite|opinion\s+on|)" + R"(take\s+on|view\s+on))\b)" + "|" +
      R"(\b(what\s+should\s+(i|we)\s+(do|use|choose|pick|go\s+with|try)|)" +
      R"(what\s+would\s+you\s+(suggest|recommend|do\s+in\s+my\s+place)|)" +
      R"(which\s+would\s+you\s+(choose|recommend|prefer|suggest)|)" +
      R"(which\s+(is|would\s+be)\s+(better|best|recommended))\b)" + "|" + R"(\b(difference\s+between|)" +
      R"(pros?\s+and\s+cons?|)" + R"(advantages?\s+(and|vs\.?)\s+disadvantages?|)" + R"(compare\s+the\s+two|)" +
      R"(better\s+or\s+worse)\b)" + "|" + R"(\b(tell\s+me\s+more|keep\s+going|and\s+then\s+what|)" +
      R"(what\s+came\s+next|go\s+on\s+please)\b)" + "|" +
      R"(\b(is\s+(this|that|it)\s+(right|correct|accurate|wrong|incorrect))\b)";
  EXPECT_EQ(assembled(ir::advice_pattern()), advice);

  // These two are compared as they stand, because they contain real blanks, as in "show me" or
  // "the same", which assembled() would strip.
  EXPECT_EQ(ir::search_pattern(),
            R"((?i)\b(where|find|search|show me|locate|retrieve|what did|what was|what were|what happened|when did|when was|who said|who were|who was|about|discussed|mentioned|noted|recorded|today|current|latest|recent|live|price|rate|cost|stock|weather|news|forecast|who is|what is|what are|how much|how many|tell me about|tell me what|summarise|summarize my)\b)");
  EXPECT_EQ(ir::follow_up_pattern(),
            R"((?i)\b(it|its|that|this|these|those|them|they|their|he|him|his|she|her|there|the same|same one|that one|this one|the (first|second|last|latest|previous|other) one|another|the other|also|what about|how about|what else|compared (to|with)|tell me more|go on|continue|expand|elaborate)\b|^\s*(and|or|but|so|then)\b)");
}

TEST(IntentRouter, CompilationErrorsNameTheExpression) {
  ir::RouterPatterns broken;
  // The other expressions keep the values RouterPatterns gives them, so this unclosed group is
  // what makes the construction fail, and the prefix must name it.
  broken.advice = "(unclosed";
  auto r = ir::new_router(broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("advice_regex: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("at offset"), std::string::npos);
}

// The greeting and acknowledgement alternatives are anchored at both ends. "hi there" fails for
// its extra word, and "what's up?" because the closing class takes "!", comma, dot and white space
// but no question mark.
TEST(IntentRouter, IsConversational) {
  auto router = ir::new_router();
  ASSERT_TRUE(router) << router.error().message;
  // The rows pin the order conversational, search, advice. "can you show me an example" holds the
  // search words "show me" but is conversational first. "tell me more about it" fits the advice
  // pattern, yet "about" makes it a search before that is tried. "is this right" gets as far as
  // advice and counts as conversational.
  struct Case {
    const char* text;
    // False when none of the expressions matches, as with "best pizza in rome". A search match
    // gives (false, true), so a false first value alone does not mean that a search was
    // recognised.
    bool conversational, decided;
  } cases[] = {
      {"thanks, that was helpful", true, true},
      {"ok thanks", true, true},
      {"Good Morning", true, true},
      {"hi there", false, false},
      {"what's up?", false, false},
      {"what's up!", true, true},
      {"what do you think of cats", true, true},
      {"what do you think about cats", false, true},
      {"tell me more about it", false, true},
      {"is this right", true, true},
      {"is this current", false, true},
      {"summarize that", true, true},
      {"summarize my notes", false, true},
      {"best pizza in rome", false, false},
      {"good\u00a0morning", true, true},  // \s is Unicode white space
      {"explain\u00e9", false, false},     // \b is a Unicode word boundary
      {"Please EXPLAIN this", true, true},
      {"how does it work", true, true},
      {"how much is it", false, true},
      {"can you show me an example", true, true},
      {"show me the files", false, true},
      {"what is the difference between x and y", false, true},
      {"difference between x and y", true, true},
      {"hello\n", true, true},
      {"hello\nworld", false, false},  // "$" only at the very end, no multi-line anchors
      {"", false, false},
      {"\xff\xfe thanks", false, false},  // ill-formed bytes never fail a test
  };
  for (const auto& c : cases)
    EXPECT_EQ(ir::is_conversational(*router, c.text), std::make_pair(c.conversational, c.decided)) << c.text;
}

TEST(IntentRouter, IsFollowUp) {
  auto router = ir::new_router();
  ASSERT_TRUE(router);
  // Length and wording both count. "one two three" holds no word of the pattern and is still a
  // follow-up, as is the empty text. The rows expected to be false have five words and no match:
  // "compare" is not "compared with", and "tell me about" is not "tell me more". "AND what is the
  // capital" has five words too but matches by its leading "and", whatever the case.
  struct Case {
    const char* text;
    bool follow_up;
  } cases[] = {
      {"and the price?", true},
      {"Capital of France please now", false},
      {"what about the other one please", true},
      {"", true},
      {"one two three", true},
      {"AND what is the capital", true},
      {"compare prices with Spain now", false},
      {"weather in Paris for tomorrow", false},
      {"how much is it today", true},
      {"tell me about the capital", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ir::is_follow_up(*router, c.text), c.follow_up) << c.text;
}

TEST(IntentRouter, SharedAcrossThreads) {
  auto router = ir::new_router();
  ASSERT_TRUE(router);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 500 rounds of two checks make 4000 calls on one router with no lock
      // around them, so a test call must not change state that the router shares between callers.
      for (int i = 0; i < 500; ++i) {
        // Mismatches go into an atomic counter and are judged once at the end, so a broken router
        // gives one failure and not thousands.
        if (ir::is_conversational(*router, "ok thanks") != std::make_pair(true, true)) ++wrong;
        if (!ir::is_follow_up(*router, "what about the other one please")) ++wrong;
      }
    });
  // The threads refer to the local router and counter, so they must end before the counter is read
  // and before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
