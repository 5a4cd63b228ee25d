// The chat history and session commands through the bridge of the real running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"

using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::Program;

// Two messages are saved without a session id, and each later call reaches them under the id
// "default". The steps build on one another: the title, pin and row count checked late come from
// the earlier saves, rename and pin, so the order matters.
TEST(ChatSessionsThroughTheBridge, PageMessagesFormTheDefaultSessionThroughItsWholeLife) {
  Program p;
  BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  EXPECT_EQ(b.ok("get_chat_history"), json::array());
  EXPECT_EQ(b.ok("save_message", {{"role", "user"}, {"content", "Where is the Q3 report?"}}), nullptr);
  EXPECT_EQ(b.ok("save_message", {{"role", "assistant"}, {"content", "In /vault/finance."}}), nullptr);

  json messages = b.ok("load_session", {{"sessionId", "default"}});
  // An ASSERT, because the lines below index into the array and mean nothing if a row is missing.
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["content"], "Where is the Q3 report?");
  EXPECT_EQ(messages[0]["model"], nullptr);
  EXPECT_EQ(messages[1]["is_archived"], false);

  json sessions = b.ok("get_chat_sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  // The listing reports the stored null, not "default", and until a rename the title is the text
  // of the user's message.
  EXPECT_EQ(sessions[0]["session_id"], nullptr);
  EXPECT_EQ(sessions[0]["title"], "Where is the Q3 report?");
  EXPECT_EQ(sessions[0]["count"], 2);
  EXPECT_EQ(sessions[0]["session_type"], "chat");

  EXPECT_EQ(b.ok("rename_session", {{"sessionId", "default"}, {"name", "Reports"}}), nullptr);
  EXPECT_EQ(b.ok("pin_session", {{"sessionId", "default"}, {"pinned", true}}), nullptr);
  sessions = b.ok("get_chat_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["title"], "Reports");
  EXPECT_EQ(sessions[0]["is_pinned"], true);

  // Archiving moves the session from one list to the other. The archived entry reports is_pinned
  // false, yet the pin returns after unarchiving.
  EXPECT_EQ(b.ok("archive_session", {{"sessionId", "default"}}), nullptr);
  EXPECT_EQ(b.ok("get_chat_sessions"), json::array());
  json archived = b.ok("get_archived_sessions", {{"sessionType", nullptr}});
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["title"], "Reports");
  EXPECT_EQ(archived[0]["is_pinned"], false);
  EXPECT_EQ(b.ok("unarchive_session", {{"sessionId", "default"}}), nullptr);
  EXPECT_EQ(b.ok("get_archived_sessions"), json::array());
  EXPECT_EQ(b.ok("get_chat_sessions")[0]["is_pinned"], true);

  // Rows saved without a session id are not the pending answer of "default".
  EXPECT_EQ(b.ok("get_pending_response", {{"sessionId", "default"}}), nullptr);

  // `call` hands back the status and the error, which a deliberately mistyped id needs. Only the
  // start of the message is compared.
  auto [status, error] = b.call("load_session", {{"sessionId", 42}});
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(error.is_string()) << error.dump();
  EXPECT_TRUE(error.get<std::string>().starts_with("invalid args `sessionId` for command `load_session`"))
      << error.dump();

  // The answer is the number of rows removed, here the two saved messages, so the clear that
  // follows finds nothing and answers 0.
  EXPECT_EQ(b.ok("delete_chat_session", {{"sessionId", "default"}}), 2);
  EXPECT_EQ(b.ok("get_chat_sessions"), json::array());
  EXPECT_EQ(b.ok("clear_chat_history"), 0);
  EXPECT_EQ(b.ok("get_chat_history"), json::array());
}
