// The follow-up rewrite helpers: role labels, vetting the rewriter's answer, and the fallback that
// anchors the question to the last user turn.
#include <gtest/gtest.h>

#include "orchestrator/rewrite_prompt.h"

namespace orch = zembra::orchestrator;

namespace {

TEST(RewriteHelpers, LabelHistoryRoles) {
  // That is 201 characters. The expected label keeps 200 of them, so the final y is exactly what
  // the cut drops.
  const std::string long_text = std::string(200, 'x') + "y";
  // Only the exact lower-case "assistant" is labelled Assistant. "tool" and the capitalised
  // "Assistant" both fall back to User.
  EXPECT_EQ(orch::label_history_roles({{"assistant", "a"}, {"user", "b"}, {"tool", "c"}, {"Assistant", long_text}}),
            (std::vector<std::string>{"Assistant: a", "User: b", "User: c", "User: " + std::string(200, 'x')}));
  EXPECT_TRUE(orch::label_history_roles({}).empty());
  // Six messages: the prompt lists only the last four.
  const std::vector<orch::HistoryMessage> six = {{"user", "1"}, {"assistant", "2"}, {"user", "3"},
                                                 {"assistant", "4"}, {"user", "5"}, {"assistant", "6"}};
  EXPECT_EQ(orch::build_contextualize_prompt("q", six),
            "Conversation:\nUser: 3\nAssistant: 4\nUser: 5\nAssistant: 6\nFollow-up: q\nStandalone question:");
}

TEST(RewriteHelpers, AcceptRewrite) {
  // Quotes and blanks around the answer are stripped first, so the first row ends up empty and is
  // refused. A question that ends in "?", even with blanks after it, needs an answer that ends in
  // "?" too. Quotes inside the answer stay.
  struct Case {
    const char* question;
    const char* answer;
    std::optional<std::string> accepted;
  } cases[] = {
      {"and the price?", "\" \"\" \"", std::nullopt},
      {"and the price?", "What is the price of gold", std::nullopt},
      {"and the price?", "  \"What is the price of gold?\"\n", "What is the price of gold?"},
      {"and the price?  \n", "What is the price of gold", std::nullopt},
      {"and the price", "What is the price of gold", "What is the price of gold"},
      {"and the price", "", std::nullopt},
      {"and the price", "\u3000\"\u00a0 Gold price \"\u3000", "Gold price"},
      {"x?", "a \"quoted\" word?", "a \"quoted\" word?"},
  };
  for (const auto& c : cases) EXPECT_EQ(orch::accept_rewrite(c.question, c.answer), c.accepted) << c.answer;
}

TEST(RewriteHelpers, AnchorToLastUserTurn) {
  // The last user message is taken, past the assistant reply after it.
  const std::vector<orch::HistoryMessage> history = {
      {"user", "  what is the gold price  "}, {"assistant", "About 2000."}, {"user", " in London? "}, {"assistant", "x"}};
  EXPECT_EQ(orch::anchor_to_last_user_turn("  and silver ", history), "in London? and silver");
  // Role matching is exact: "User" is no user turn, so the follow-up comes back untrimmed.
  EXPECT_EQ(orch::anchor_to_last_user_turn("  and silver ", {{"assistant", "a"}, {"User", "b"}}), "  and silver ");
  EXPECT_EQ(orch::anchor_to_last_user_turn(" q ", {}), " q ");
  // The cut to 200 characters leaves 199 x's and a space. That space is trimmed before joining, so
  // a single space precedes q.
  const std::string long_text = std::string(199, 'x') + " yz";
  EXPECT_EQ(orch::anchor_to_last_user_turn("q", {{"user", long_text}}), std::string(199, 'x') + " q");
}

}  // namespace
