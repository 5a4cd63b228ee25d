// The chat history and session commands through the bridge of the real running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"

using nlohmann::json;
using zembra::test::Program;

TEST(ChatSessionsThroughTheBridge, PageMessagesFormTheDefaultSessionThroughItsWholeLife) {
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  auto call = [&](const std::string& command, const json& args = json::object()) {
    auto r = p.ipc(base, token, command, args.dump());
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return std::make_pair(0, json());
    return std::make_pair(r->status, json::parse(r->body, nullptr, false));
  };
  auto ok = [&](const std::string& command, const json& args = json::object()) {
    auto [status, body] = call(command, args);
    EXPECT_EQ(status, 200) << command << " " << body.dump();
    return body;
  };

  // Setup has opened the database once the managed state answers.
  for (int i = 0; i < 300; ++i) {
    auto r = p.ipc(base, token, "get_chat_history");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ok("get_chat_history"), json::array());
  EXPECT_EQ(ok("save_message", {{"role", "user"}, {"content", "Where is the Q3 report?"}}), nullptr);
  EXPECT_EQ(ok("save_message", {{"role", "assistant"}, {"content", "In /vault/finance."}}), nullptr);

  json messages = ok("load_session", {{"sessionId", "default"}});
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["content"], "Where is the Q3 report?");
  EXPECT_EQ(messages[0]["model"], nullptr);
  EXPECT_EQ(messages[1]["is_archived"], false);

  json sessions = ok("get_chat_sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["session_id"], nullptr);
  EXPECT_EQ(sessions[0]["title"], "Where is the Q3 report?");
  EXPECT_EQ(sessions[0]["count"], 2);
  EXPECT_EQ(sessions[0]["session_type"], "chat");

  EXPECT_EQ(ok("rename_session", {{"sessionId", "default"}, {"name", "Reports"}}), nullptr);
  EXPECT_EQ(ok("pin_session", {{"sessionId", "default"}, {"pinned", true}}), nullptr);
  sessions = ok("get_chat_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["title"], "Reports");
  EXPECT_EQ(sessions[0]["is_pinned"], true);

  EXPECT_EQ(ok("archive_session", {{"sessionId", "default"}}), nullptr);
  EXPECT_EQ(ok("get_chat_sessions"), json::array());
  json archived = ok("get_archived_sessions", {{"sessionType", nullptr}});
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["title"], "Reports");
  EXPECT_EQ(archived[0]["is_pinned"], false);
  EXPECT_EQ(ok("unarchive_session", {{"sessionId", "default"}}), nullptr);
  EXPECT_EQ(ok("get_archived_sessions"), json::array());
  EXPECT_EQ(ok("get_chat_sessions")[0]["is_pinned"], true);

  // Rows saved without a session id are not the pending answer of "default".
  EXPECT_EQ(ok("get_pending_response", {{"sessionId", "default"}}), nullptr);

  auto [status, error] = call("load_session", {{"sessionId", 42}});
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(error.is_string()) << error.dump();
  EXPECT_TRUE(error.get<std::string>().starts_with("invalid args `sessionId` for command `load_session`"))
      << error.dump();

  EXPECT_EQ(ok("delete_chat_session", {{"sessionId", "default"}}), 2);
  EXPECT_EQ(ok("get_chat_sessions"), json::array());
  EXPECT_EQ(ok("clear_chat_history"), 0);
  EXPECT_EQ(ok("get_chat_history"), json::array());
}
