// The chat system prompt with its date line, and the warm-up request that puts it into llama-server's
// prompt cache.
#include "query/pipeline_prompts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/log.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace pipeline = zembra::query::pipeline;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// weekday: 0 = Monday.
zembra::platform::LocalTime date(int year, unsigned month, unsigned day, unsigned weekday) {
  zembra::platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  // Taken as given and not worked out from the date, so each case must pass the matching number:
  // 31 December 2026 is a Thursday, hence 3.
  t.weekday = weekday;
  return t;
}

TEST(ChatSystemPrompt, IsOneLineOfThreePieces) {
  // The prompt holds an em dash, so it is not plain ASCII, and it has to be valid UTF-8 to go into
  // a JSON request.
  EXPECT_TRUE(zembra::utf8::is_valid(pipeline::CHAT_SYSTEM_PROMPT));
  EXPECT_EQ(pipeline::CHAT_SYSTEM_PROMPT.find('\n'), std::string_view::npos);
  EXPECT_TRUE(pipeline::CHAT_SYSTEM_PROMPT.starts_with(
      "You are ZEMBRA, a private AI assistant running entirely on the user's own device. Be concise, factual, and "
      "direct. Never refer to yourself as Gemma, Llama, Qwen, or any other model name \u2014 you are ZEMBRA. "));
  // The leading blank matters: together with the blank that ends the opening text above, it shows
  // that the pieces are joined with a space between sentences.
  EXPECT_NE(pipeline::CHAT_SYSTEM_PROMPT.find(" The user owns all their data. Their Knowledge Vault is their private "
                                              "encrypted file store;"),
            std::string_view::npos);
  EXPECT_TRUE(pipeline::CHAT_SYSTEM_PROMPT.ends_with(
      "never contradict facts already stated in the conversation unless the WEB_RESULTS clearly supersede them."));
}

TEST(ChatSystemPrompt, ModeSuffixesBySessionType) {
  // This second is 10:00 UTC on 14 December 2026. A fixed clock and a named zone keep the expected
  // date independent of the machine.
  zembra::platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1797242400)));
  const auto utc = zembra::platform::TimeZone::named("UTC");
  const std::string date = "Current date: Monday, December 14, 2026.\n\n";
  // "chat" and "agent" add nothing after the prompt. "P" stands for any base prompt, since the
  // date line and the suffix are put round whatever text is passed in.
  EXPECT_EQ(pipeline::chat_system_prompt("P", "chat", clock, utc), date + "P");
  EXPECT_EQ(pipeline::chat_system_prompt("P", "agent", clock, utc), date + "P");
  // The suffix brings its own blank line and comes last, after the base prompt.
  EXPECT_EQ(pipeline::chat_system_prompt("P", "knowledge", clock, utc),
            date + "P\n\nYou are in KNOWLEDGE MODE. Answer ONLY from the content in the VAULT_CONTEXT block provided "
                   "below. Do not draw on your general training knowledge. If the VAULT_CONTEXT says the vault is "
                   "empty or no relevant content was found, tell the user plainly and suggest they add documents "
                   "via the Knowledge panel.");
  EXPECT_EQ(pipeline::chat_system_prompt("P", "planning", clock, utc),
            date + "P\n\nYou are in PLANNING MODE. Help the user build, refine, and maintain a structured plan. After "
                   "each response, restate the full current plan using markdown \u2014 numbered steps where order "
                   "matters, bullet points for options or details. Do not summarise past discussion. Keep the living "
                   "document precise and complete.");
}

// The date line ends in a blank line even when the text after it is empty, and line breaks within
// the text are left alone. The day is not padded: 5 January gives "January 5".
TEST(PrefixDate, FullNamesDayWithoutLeadingZero) {
  struct Case {
    zembra::platform::LocalTime date;
    const char* text;
    const char* expected;
  } cases[] = {
      {date(2026, 1, 5, 0), "body", "Current date: Monday, January 5, 2026.\n\nbody"},
      {date(2024, 2, 29, 3), "", "Current date: Thursday, February 29, 2024.\n\n"},
      {date(2026, 12, 31, 3), "x\ny", "Current date: Thursday, December 31, 2026.\n\nx\ny"},
      {date(2027, 9, 12, 6), "a", "Current date: Sunday, September 12, 2027.\n\na"},
      {date(2025, 11, 1, 5), "b", "Current date: Saturday, November 1, 2025.\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::prefix_date(c.text, c.date), c.expected);
}

TEST(PrefixDate, CurrentDateIsTheLocalDateOfTheClockInTheZone) {
  using zembra::platform::TimeZone;
  // 2026-03-01 12:00 UTC is Monday 2 March 02:00 at UTC+14 and still Sunday 1 March at UTC-10.
  zembra::platform::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1772366400)));
  // This is the check that catches a date taken in UTC: Honolulu and UTC share Sunday 1 March at
  // this instant, so those two alone would not show the mistake.
  EXPECT_EQ(pipeline::prefix_current_date("t", clock, TimeZone::named("Pacific/Kiritimati")),
            "Current date: Monday, March 2, 2026.\n\nt");
  EXPECT_EQ(pipeline::prefix_current_date("t", clock, TimeZone::named("Pacific/Honolulu")),
            "Current date: Sunday, March 1, 2026.\n\nt");
  EXPECT_EQ(pipeline::prefix_current_date("t", clock, TimeZone::named("UTC")),
            "Current date: Sunday, March 1, 2026.\n\nt");
}

TEST(SystemPromptWarmUp, SendsThePrefixedPromptOnceForOneToken) {
  zembra::test::StubServer llama;
  llama.on("POST", "/v1/chat/completions", {.status = 200, .body = R"({"choices":[]})"});
  // Set before the call, because the warm-up takes no arguments and finds the server through this
  // variable.
  zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
  zembra::log::Capture logs;

  pipeline::warm_system_prompt_cache();

  // Counted straight after the call without waiting, so the warm-up must have finished its request
  // by the time it returns.
  ASSERT_EQ(llama.count("/v1/chat/completions"), 1u);
  const json body = json::parse(llama.requests()[0].body);
  // The whole body is compared, so an added or missing field fails too. A prompt cache helps only
  // when a later request begins with the same text, which is why the system message must be the
  // dated prompt exactly. One token is enough because the answer is not used.
  const json expected = {
      {"messages",
       {{{"role", "system"}, {"content", pipeline::prefix_current_date(pipeline::CHAT_SYSTEM_PROMPT)}},
        {{"role", "user"}, {"content", "hi"}}}},
      {"temperature", 0.0},
      {"max_tokens", 1},
      {"cache_prompt", true},
      {"stream", false}};
  EXPECT_EQ(body, expected);
  EXPECT_TRUE(logs.contains("[chat] system prompt cache warmed in "));
}

TEST(SystemPromptWarmUp, LogsTheStatusWithItsReasonOrTheTransportError) {
  // One capture spans both halves and its lines add up. That is why the absence of "cache warmed"
  // is checked right after the first half.
  zembra::log::Capture logs;
  {
    zembra::test::StubServer llama;
    llama.on("POST", "/v1/chat/completions", {.status = 503, .body = "loading"});
    zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
    pipeline::warm_system_prompt_cache();
  }
  // The reason phrase belongs to the status code; the stub's body, "loading", is not what is
  // looked for here.
  EXPECT_TRUE(logs.contains("[chat] system prompt warm-up HTTP 503 Service Unavailable"));
  EXPECT_FALSE(logs.contains("cache warmed"));

  std::string url;
  {
    // Started only to obtain an address and destroyed at the end of the block, so the next request
    // meets a port where this server no longer listens and fails before any HTTP status exists.
    zembra::test::StubServer gone;
    url = gone.url();
  }
  zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", url);
  pipeline::warm_system_prompt_cache();
  // Only the prefix is checked, as the wording of a transport error depends on the platform.
  EXPECT_TRUE(logs.contains("[chat] system prompt warm-up failed: "));
}

}  // namespace
