// Prompt assembly on a real encrypted database: the system prompt with its date line, overlay and mode
// suffix, the temperature, the history by session type and intent, facts in front, the context in
// front of the question, image parts, and the log line.
#include "query/prompt_assembly.h"

#include <gtest/gtest.h>

#include <chrono>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "query/pipeline_prompts.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace pipeline = zembra::query::pipeline;
using nlohmann::json;
using zembra::platform::ManualClock;
using zembra::platform::TimeZone;
using zembra::query::QueryIntent;

namespace {

// Monday 14 December 2026, 10:00 UTC.
const ManualClock kClock(std::chrono::system_clock::time_point(std::chrono::seconds(1797242400)));
// Has to agree with kClock, and holds because assemble() passes UTC as the zone.
const std::string kDateLine = "Current date: Monday, December 14, 2026.\n\n";

class PromptAssembly : public zembra::test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
  }
  // Six earlier messages of session "s" in pairs that share their whole-second time stamp.
  void seed_history() {
    // The shared time stamps mean that created_at alone cannot order a question before its answer;
    // the order of insertion has to break the tie.
    const char* rows[][3] = {{"user", "q1", "2026-12-14 09:00:00"}, {"assistant", "a1", "2026-12-14 09:00:00"},
                             {"user", "q2", "2026-12-14 09:01:00"}, {"assistant", "a2", "2026-12-14 09:01:00"},
                             {"user", "q3", "2026-12-14 09:02:00"}, {"assistant", "a3", "2026-12-14 09:02:00"}};
    for (const auto& r : rows)
      ASSERT_TRUE(pool_.execute("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES ('s', ?1, ?2, ?3)",
                                {r[0], r[1], r[2]}));
    // A message of another session, which must not turn up in any history of "s".
    ASSERT_TRUE(pool_.execute("INSERT INTO chat_messages (session_id, role, content) VALUES ('other', 'user', 'x')"));
  }
  // Runs the assembly with the fixed clock in UTC, so the date line is known. Passing a budget of
  // 0 makes it skip the context segments.
  pipeline::AssembledPrompt assemble(pipeline::PromptRequest r, std::uint64_t budget = 2596) {
    return pipeline::assemble_prompt(pool_, std::move(r), budget, kClock, TimeZone::named("UTC"));
  }
  static json msg(const char* role, const std::string& content) { return {{"role", role}, {"content", content}}; }

  zembra::db::DbPool pool_;
};

TEST_F(PromptAssembly, ChatTurnWithoutOverlay) {
  seed_history();
  // Must exist before assemble() runs, as the log line is written during that call.
  zembra::log::Capture capture;
  auto p = assemble({.query = "how are things", .session_id = "s", .session_type = "Chat"});
  EXPECT_EQ(p.system_prompt, kDateLine + std::string(pipeline::CHAT_SYSTEM_PROMPT));
  EXPECT_EQ(p.temperature, std::nullopt);
  EXPECT_EQ(p.context, "");
  EXPECT_EQ(p.user_content, "how are things");
  // Oldest first; within a second the row inserted first comes first.
  EXPECT_EQ(json(p.messages), json::array({msg("user", "q1"), msg("assistant", "a1"), msg("user", "q2"),
                                           msg("assistant", "a2"), msg("user", "q3"), msg("assistant", "a3"),
                                           msg("user", "how are things")}));
  // Lengths are in characters, not bytes, which matters for the dash in the built-in prompt.
  const std::size_t sys = zembra::utf8::char_count(p.system_prompt);
  // Six stored messages of two characters each and the 14 of "how are things" make 26. The token
  // figure is a quarter of system and messages together, rounded down.
  const std::size_t msgs = 6 * 2 + 14;
  EXPECT_TRUE(capture.contains("[prompt] system " + std::to_string(sys) + " + messages " + std::to_string(msgs) +
                               " chars over 7 message(s) = ~" + std::to_string((sys + msgs) / 4) +
                               " tokens              (context 0 of that)"));
}

TEST_F(PromptAssembly, TheBuiltInPromptIsWhatTheWarmUpSends) {
  // This prompt is dated by the fixed clock and the warm-up's by the real one, so the two texts
  // cannot be compared directly. Each is compared with chat_system_prompt for its own clock
  // instead. If they differed in more than the date, the warmed cache would not serve a chat turn.
  auto p = assemble({.query = "hi", .session_id = "s"});
  zembra::test::StubServer llama;
  llama.on("POST", "/v1/chat/completions", {.status = 200, .body = "{}"});
  zembra::test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
  pipeline::warm_system_prompt_cache();
  ASSERT_EQ(llama.count("/v1/chat/completions"), 1u);
  const json body = json::parse(llama.requests()[0].body);
  // Same prompt text; the warm-up's date line is today's.
  EXPECT_EQ(body["messages"][0]["content"],
            pipeline::chat_system_prompt(pipeline::CHAT_SYSTEM_PROMPT, "chat"));
  EXPECT_EQ(p.system_prompt, pipeline::chat_system_prompt(pipeline::CHAT_SYSTEM_PROMPT, "chat", kClock, TimeZone::named("UTC")));
  EXPECT_TRUE(pipeline::CHAT_SYSTEM_PROMPT.starts_with("You are ZEMBRA, a private AI assistant running entirely"));
  EXPECT_TRUE(pipeline::CHAT_SYSTEM_PROMPT.ends_with("unless the WEB_RESULTS clearly supersede them."));
  EXPECT_EQ(pipeline::CHAT_SYSTEM_PROMPT.find('\n'), std::string_view::npos);
}

TEST_F(PromptAssembly, ModesAndHistoryLimits) {
  seed_history();
  // Knowledge and agent turns carry no history, even for a follow-up. Planning carries it whatever
  // the intent. In a chat, a search gets four messages if it follows up and none otherwise, while
  // ordinary talk gets the six that are stored.
  struct Case {
    const char* type;
    QueryIntent intent;
    bool follow_up;
    std::string_view suffix;
    std::size_t history;
  } cases[] = {
      {"knowledge", QueryIntent::Chat, false, pipeline::KNOWLEDGE_MODE_SUFFIX, 0},
      {"agent", QueryIntent::Chat, true, "", 0},
      {"planning", QueryIntent::Search, false, pipeline::PLANNING_MODE_SUFFIX, 6},
      {"chat", QueryIntent::Search, true, "", 4},
      {"chat", QueryIntent::Search, false, "", 0},
      {"", QueryIntent::Chat, false, "", 6},
  };
  for (const auto& c : cases) {
    auto p = assemble({.query = "q", .session_id = "s", .session_type = c.type, .intent = c.intent, .follow_up = c.follow_up});
    EXPECT_EQ(p.system_prompt, kDateLine + std::string(pipeline::CHAT_SYSTEM_PROMPT) + std::string(c.suffix)) << c.type;
    // The extra one is the question itself, which comes last. The system prompt is returned
    // separately and is not among the messages.
    ASSERT_EQ(p.messages.size(), c.history + 1) << c.type;
    // The limit keeps the newest four, q2 to a3, and they are still sent oldest first.
    if (c.history == 4)
      EXPECT_EQ(json(p.messages), json::array({msg("user", "q2"), msg("assistant", "a2"), msg("user", "q3"),
                                               msg("assistant", "a3"), msg("user", "q")}));
  }
  // Six stored rows cannot reach these limits, so they are checked on the function directly.
  EXPECT_EQ(pipeline::history_limit("planning", QueryIntent::Chat, false), 50u);
  EXPECT_EQ(pipeline::history_limit("chat", QueryIntent::Chat, false), 12u);
}

TEST_F(PromptAssembly, TwelveMessagesAtMostForChat) {
  // The rows are written in quick succession with the default time stamp, so their order rests on
  // insertion again.
  for (int i = 0; i < 15; ++i)
    ASSERT_TRUE(pool_.execute("INSERT INTO chat_messages (session_id, role, content) VALUES ('s', 'user', ?1)",
                              {std::to_string(i)}));
  auto p = assemble({.query = "q", .session_id = "s"});
  // Twelve of the fifteen stored messages, "3" to "14", and the question make 13. The oldest three
  // are dropped.
  ASSERT_EQ(p.messages.size(), 13u);
  EXPECT_EQ(p.messages.front(), msg("user", "3"));
  EXPECT_EQ(p.messages[11], msg("user", "14"));
}

TEST_F(PromptAssembly, ContextGoesInFrontOfTheQuestion) {
  // Handed in out of order on purpose: the last field, the kind, decides the place, so the vault
  // (1) comes before the web results (2).
  std::vector<zembra::context_builder::ContextSegment> segs = {{"WEB_RESULTS", "block", 2}, {"VAULT_CONTEXT", "vault", 1}};
  auto p = assemble({.query = "q", .session_id = "s", .segments = std::move(segs)});
  // Each segment starts and ends with a line break, which leaves a blank line between two
  // neighbours.
  EXPECT_EQ(p.context, "\n### VAULT_CONTEXT\nvault\n\n### WEB_RESULTS\nblock\n");
  EXPECT_EQ(p.user_content, p.context + "\n\nq");
  EXPECT_EQ(p.messages.back(), msg("user", p.user_content));
  // A blank segment list (all skipped) leaves the question alone.
  auto q = assemble({.query = "q", .session_id = "s", .segments = {{"X", "tiny", 1}}}, 0);
  // With no context left, the separating blank lines go too, and the question is sent exactly as
  // typed.
  EXPECT_EQ(q.user_content, "q");
}

TEST_F(PromptAssembly, PastSessionsAndAFetchedHistoryAreTakenAsHandedIn) {
  // Stored so that the test would notice if they were read: the result would then have seven
  // messages and not two.
  seed_history();
  std::vector<zembra::context_builder::ContextSegment> segs = {{"WEB_RESULTS", "block", 2}};
  auto p = assemble({.query = "q", .session_id = "s", .intent = QueryIntent::Chat, .segments = std::move(segs),
                     .past_sessions = "- the budget review", .history = std::vector<json>{msg("user", "earlier")}});
  // Kind 3 after the web results; the history handed in replaces the stored one.
  EXPECT_EQ(p.context, "\n### WEB_RESULTS\nblock\n\n### PAST_SESSIONS\n- the budget review\n");
  EXPECT_EQ(p.messages, (std::vector<json>{msg("user", "earlier"), msg("user", p.context + "\n\nq")}));
}

TEST_F(PromptAssembly, FactsInFrontByCategory) {
  // The name is inserted before the city but expected after it: facts are sorted by key within
  // their category, and the categories are sorted as well.
  const char* facts[][3] = {{"user_profile", "name", "Ana"}, {"business", "firm", "Acme"}, {"user_profile", "city", "Lyon"}};
  for (const auto& f : facts)
    ASSERT_TRUE(pool_.execute("INSERT INTO agent_facts (category, key, value) VALUES (?1, ?2, ?3)", {f[0], f[1], f[2]}));
  seed_history();
  // A knowledge turn takes no stored history, so the three messages are the facts, the reply to
  // them and the question. The facts do not depend on the history being sent.
  auto p = assemble({.query = "q", .session_id = "s", .session_type = "knowledge"});
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.messages[0], msg("user",
                               "=== KNOWN USER & BUSINESS CONTEXT ===\n(Extracted from prior conversations \u2014 treat "
                               "as ground truth about this user.)\n\n[business]\n  - firm: Acme\n\n[user profile]\n"
                               "  - city: Lyon\n  - name: Ana\n=== END CONTEXT ==="));
  // A ready-made answer to the facts, so that user and assistant still alternate when the question
  // follows.
  EXPECT_EQ(p.messages[1],
            msg("assistant", "Understood. I have noted the context above and will apply it to all my responses."));
  EXPECT_EQ(p.messages[2], msg("user", "q"));
}

TEST_F(PromptAssembly, ImageTurnSendsTwoParts) {
  // With an image the content is no longer a string but an array of parts, the text first and the
  // image's data URL second.
  auto p = assemble({.query = "what is this", .image_data = "data:image/png;base64,AAAA", .session_id = "s"});
  EXPECT_EQ(p.messages.back(),
            json::parse(R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
                        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})"));
  auto empty = assemble({.query = "q", .image_data = "", .session_id = "s"});
  // It is the presence of image data that chooses the form with parts, not what the data holds.
  EXPECT_TRUE(empty.messages.back()["content"].is_array());
}

TEST_F(PromptAssembly, ActiveOverlayPromptAndTemperatureReadIndependently) {
  // Only the active row may count; the idle one has a different prompt and temperature so that a
  // mix-up would show.
  ASSERT_TRUE(pool_.execute("INSERT INTO overlays (id, name, system_prompt, is_active, temperature) VALUES "
                            "('o1', 'Pirate', 'Talk like a pirate.', TRUE, 0.3), "
                            "('o2', 'Idle', 'never used', FALSE, 1.5)"));
  auto p = assemble({.query = "q", .session_id = "s", .session_type = "planning"});
  // The overlay replaces the built-in prompt alone: the date line still goes in front and the mode
  // suffix behind.
  EXPECT_EQ(p.system_prompt, kDateLine + "Talk like a pirate." + std::string(pipeline::PLANNING_MODE_SUFFIX));
  EXPECT_EQ(p.temperature, 0.3);

  // The column is NOT NULL, so a prompt that does not read as text (a BLOB) stands for a missing one: the
  // built-in prompt, and still the overlay's temperature.
  ASSERT_TRUE(pool_.execute("UPDATE overlays SET system_prompt = x'00ff', temperature = 0.9 WHERE id = 'o1'"));
  auto q = assemble({.query = "q", .session_id = "s"});
  EXPECT_EQ(q.system_prompt, kDateLine + std::string(pipeline::CHAT_SYSTEM_PROMPT));
  EXPECT_EQ(q.temperature, 0.9);

  // The reverse case: the prompt is readable and the temperature is missing, so the overlay's text
  // is used and no temperature is set.
  ASSERT_TRUE(pool_.execute("UPDATE overlays SET system_prompt = 'P', temperature = NULL WHERE id = 'o1'"));
  auto r = assemble({.query = "q", .session_id = "s"});
  EXPECT_EQ(r.system_prompt, kDateLine + "P");
  EXPECT_EQ(r.temperature, std::nullopt);
}

TEST_F(PromptAssembly, FailedReadsAreAbsorbed) {
  // Each of these three statements makes one read fail: the overlay, the facts and the history.
  ASSERT_TRUE(pool_.execute("DROP TABLE overlays"));
  ASSERT_TRUE(pool_.execute("DROP TABLE agent_facts"));
  ASSERT_TRUE(pool_.execute("ALTER TABLE chat_messages RENAME TO chat_messages_old"));
  // The result has no error to check. What cannot be read is left out, so the turn still goes
  // ahead with the built-in prompt and the bare question.
  auto p = assemble({.query = "q", .session_id = "s"});
  EXPECT_EQ(p.system_prompt, kDateLine + std::string(pipeline::CHAT_SYSTEM_PROMPT));
  EXPECT_EQ(p.temperature, std::nullopt);
  EXPECT_EQ(json(p.messages), json::array({msg("user", "q")}));
}

}  // namespace
