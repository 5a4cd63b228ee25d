// The follow-up rewrite prompt and its prompt-cache warm-up.
#include "orchestrator/rewrite_prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace orch = zembra::orchestrator;
using nlohmann::json;

namespace {

// The user message for the example exchange. The prompt builder's first table row and the warm-up
// request are both compared with it, so the warm-up must send exactly what the builder makes for
// that history.
constexpr const char* kLondon =
    "Conversation:\nUser: what is the weather in Paris today?\nAssistant: Sunny, 24\u00b0C.\nFollow-up: and "
    "London?\n"
    "Standalone question:";

TEST(RewriteSystemPrompt, IsTheFixedTextEndingWithTheParisExample) {
  // The size counts bytes, so the degree sign counts as two. Together with the checks on the start
  // and the end, it catches a change in the middle of the text that no other line here would see.
  EXPECT_EQ(orch::REWRITE_SYSTEM_PROMPT.size(), 675u);
  EXPECT_TRUE(zembra::utf8::is_valid(orch::REWRITE_SYSTEM_PROMPT));
  EXPECT_TRUE(orch::REWRITE_SYSTEM_PROMPT.starts_with(
      "You turn a follow-up message into a standalone question. You never answer it.\nReplace pronouns and "
      "references (he, she, it, there, that, 'what about', 'and ...') with what they refer to in the conversation. "
      "Keep the user's meaning. If the message already stands alone, repeat it unchanged. Output only the "
      "question, ending with a question mark.\n\nExample\nConversation:\nUser: "));
  EXPECT_NE(orch::REWRITE_SYSTEM_PROMPT.find("Follow-up: when did she die?\nStandalone question: When did "),
            std::string_view::npos);
  // The text ends right after the example's answer, so a trailing newline would fail here.
  EXPECT_TRUE(orch::REWRITE_SYSTEM_PROMPT.ends_with(
      "User: what is the weather in Paris today?\nAssistant: Sunny, 24\u00b0C.\nFollow-up: and London?\n"
      "Standalone question: What is the weather in London today?"));
}

TEST(ContextualizePrompt, LastFourMessagesLabelledAndCut) {
  // The cut after 200 characters keeps the first é and makes 201 bytes. A cut after 200 bytes
  // would split that é and leave invalid UTF-8.
  const std::string long_text = std::string(199, 'a') + "\u00e9\u00e9";  // 201 characters, 203 bytes
  const std::string cut = std::string(199, 'a') + "\u00e9";
  // With no history the line under "Conversation:" stays, but empty. In the six-message row "one"
  // and "two" fall away, and "Assistant" with a capital is labelled User.
  struct Case {
    const char* name;
    std::vector<orch::HistoryMessage> history;
    const char* follow_up;
    std::string expected;
  } cases[] = {
      {"the warm-up example",
       {{"user", "what is the weather in Paris today?"}, {"assistant", "Sunny, 24\u00b0C."}},
       "and London?",
       kLondon},
      {"no history", {}, "hello", "Conversation:\n\nFollow-up: hello\nStandalone question:"},
      {"only the last four, any other role is User",
       {{"user", "one"},
        {"assistant", "two"},
        {"system", "three"},
        {"Assistant", "four"},
        {"tool", "five"},
        {"assistant", "six"}},
       "f",
       "Conversation:\nUser: three\nUser: four\nUser: five\nAssistant: six\nFollow-up: f\nStandalone "
       "question:"},
      {"content cut to 200 characters, not bytes",
       {{"assistant", long_text}},
       "f",
       "Conversation:\nAssistant: " + cut + "\nFollow-up: f\nStandalone question:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orch::build_contextualize_prompt(c.follow_up, c.history), c.expected) << c.name;
}

TEST(RewritePromptWarmUp, SendsTheRewritePromptOfTheExampleExchange) {
  zembra::test::StubServer llama;
  // The reply holds no completion, yet the success line is expected below: the warm-up goes by the
  // status, not by the body.
  llama.on("POST", "/v1/chat/completions", {.status = 200, .body = "{}"});
  // The address must be in the environment before the warm-up is called, as that is how the
  // request reaches the stub.
  zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
  zembra::log::Capture logs;

  orch::warm_rewrite_prompt_cache();

  ASSERT_EQ(llama.count("/v1/chat/completions"), 1u);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but an
  // additional or missing field fails. One token is enough because the answer itself is not used.
  const json expected = {{"messages",
                          {{{"role", "system"}, {"content", std::string(orch::REWRITE_SYSTEM_PROMPT)}},
                           {{"role", "user"}, {"content", kLondon}}}},
                         {"temperature", 0.0},
                         {"max_tokens", 1},
                         {"cache_prompt", true},
                         {"stream", false}};
  EXPECT_EQ(json::parse(llama.requests()[0].body), expected);
  EXPECT_TRUE(logs.contains("[query_rewrite] prompt cache warmed in "));
}

TEST(RewritePromptWarmUp, LogsOtherStatusesAndMissingReplies) {
  zembra::log::Capture logs;
  {
    zembra::test::StubServer llama;
    // 599 has no standard reason phrase, so the log line shows the placeholder text after the
    // number.
    llama.on("POST", "/v1/chat/completions", {.status = 599, .body = ""});
    zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
    orch::warm_rewrite_prompt_cache();
  }
  EXPECT_TRUE(logs.contains("[query_rewrite] warm-up HTTP 599 <unknown status code>"));
  // The address outlives the stub, which is destroyed at the end of the block. The next warm-up
  // therefore calls a port where the stub no longer answers, and gets no HTTP status at all.
  std::string url;
  {
    zembra::test::StubServer gone;
    url = gone.url();
  }
  zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", url);
  orch::warm_rewrite_prompt_cache();
  EXPECT_TRUE(logs.contains("[query_rewrite] warm-up failed: "));
}

}  // namespace
