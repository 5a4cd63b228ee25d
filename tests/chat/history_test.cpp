// The chat history and session commands through the dispatcher on a real encrypted database after all
// migrations, with rows written the way a chat turn writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"

namespace zembra {
namespace {

using nlohmann::json;

// Drives the chat history and session commands by name and compares their replies with rows placed
// directly in the database. The fixture opens one database, hands its pool to the dispatcher's
// state and registers the commands, so a test can write rows through the pool, call a command,
// then count what is left. Messages and session metadata live in separate tables: a session may
// have messages without metadata or the reverse, and many tests turn on that difference. Messages
// without a session id form a group of their own, which several commands reach under the name
// "default".
class ChatCommands : public test::DbTest {
 protected:
  ChatCommands() {
    pool_ = open();
    h_.state.manage(std::make_shared<db::DbPool>(pool_));
    main::register_chat_commands(h_.d());
  }
  ~ChatCommands() override { pool_.close(); }

  // A message as the chat turn stores it, `age` being a datetime() modifier ("-3 minutes") or empty.
  std::int64_t add(const std::optional<std::string>& session, const std::string& role, const std::string& content,
                   const std::string& age = "", const std::optional<std::string>& model = "local",
                   const std::optional<std::string>& citations = std::nullopt) {
    auto conn = pool_.acquire();
    EXPECT_TRUE(conn);
    // SQLite yields NULL for a time modifier it cannot parse, so an empty `age` is replaced by a
    // shift of zero seconds.
    auto r = (*conn)->execute(
        "INSERT INTO chat_messages (session_id, role, content, model_used, citations_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now', ?6))",
        {session, role, content, model, citations, age.empty() ? std::string("+0 seconds") : age});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // The row id is kept per connection, so it must be read from the one that ran the insert.
    return (*conn)->last_insert_rowid();
  }
  // Does nothing when the session already has a metadata row, so an earlier type, name or flag
  // survives.
  void meta(const std::string& session, const std::string& type) {
    ASSERT_TRUE(pool_.execute("INSERT INTO chat_session_meta (session_id, session_type) VALUES (?1, ?2) "
                              "ON CONFLICT(session_id) DO NOTHING",
                              {session, type}));
  }
  // An error reply is plain text that the JSON parser would reject, so it comes back as a JSON
  // string with its "ERR:" prefix kept. A comparison with an expected list or object then fails
  // readably instead of throwing.
  json call(const std::string& name, json args = json::object()) {
    std::string reply = h_.call(name, main::Payload(std::move(args)));
    if (reply.rfind("ERR:", 0) == 0) return json("ERR:" + reply.substr(4));
    return json::parse(reply);
  }
  // Returns the reply text untouched, which lets a test tell "null" (done, no value) from a number
  // or an exact error text.
  std::string raw_call(const std::string& name, json args = json::object()) {
    return h_.call(name, main::Payload(std::move(args)));
  }
  // Gives -1 when the query fails or has no row, a value no COUNT can produce.
  std::int64_t count(const std::string& sql) {
    auto v = pool_.query_value(sql);
    EXPECT_TRUE(v && *v);
    return (v && *v) ? (*v)->as_int() : -1;
  }
  // Keeps the order of the list, so callers check sorting and membership together. A null id
  // becomes "<null>", which stays distinct from a session really named "default".
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e["session_id"].is_null() ? "<null>" : e["session_id"].get<std::string>());
    return out;
  }

  db::DbPool pool_;
  test::DispatchHarness h_;
};

TEST_F(ChatCommands, AnEmptyDatabaseGivesEmptyListsAndNoCounts) {
  EXPECT_EQ(call("get_chat_history"), json::array());
  EXPECT_EQ(call("load_session", {{"sessionId", "default"}}), json::array());
  EXPECT_EQ(call("get_chat_sessions"), json::array());
  EXPECT_EQ(call("get_archived_sessions"), json::array());
  EXPECT_EQ(call("get_pending_response", {{"sessionId", "default"}}), json(nullptr));
  // Both delete commands reply with the number of messages removed, so an empty database gives 0
  // rather than an error.
  EXPECT_EQ(raw_call("clear_chat_history"), "0");
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "nothing"}}), "0");
}

TEST_F(ChatCommands, HistoryMarksMessagesOlderThanSevenDaysAndListsEverySessionByTime) {
  // The boundary needs the call to run within the second of the insert: retry when the clock ticked.
  bool same_second = false;
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    // Each attempt starts from an empty message table, otherwise the rows of a failed attempt
    // would appear in the list.
    ASSERT_TRUE(pool_.execute("DELETE FROM chat_messages"));
    auto before = pool_.query_value("SELECT datetime('now')");
    // Seven days are 604800 seconds. A row of exactly that age is not yet marked, while the next
    // one, at 604801 seconds, is. If the clock ticks before the command runs, the first row also
    // crosses the limit.
    add("old", "user", "exactly seven days", "-7 days");
    add("old", "assistant", "one second older", "-604801 seconds");
    add("b", "user", "eight days, mark NULL", "-8 days");
    add("b", "assistant", "today");
    add("a", "user", "a minute ago", "-1 minutes");
    // A NULL mark is a third state beside true and false: the row is past the age limit, yet it is
    // reported as false and stays NULL in the table.
    ASSERT_TRUE(pool_.execute("UPDATE chat_messages SET is_archived = NULL WHERE content = 'eight days, mark NULL'"));
    // Archiving a session is separate from a message's own mark, so the messages of "b" must still
    // be listed and "today" must still read false.
    ASSERT_TRUE(pool_.execute("INSERT INTO chat_session_meta (session_id, is_archived) VALUES ('b', TRUE)"));
    json history = call("get_chat_history");
    auto after = pool_.query_value("SELECT datetime('now')");
    same_second = (*before)->as_text() == (*after)->as_text();
    if (!same_second) {
      // The insert for "b" would hit the unique session id on the next attempt, so its row has to
      // go first.
      ASSERT_TRUE(pool_.execute("DELETE FROM chat_session_meta"));
      continue;
    }
    ASSERT_TRUE(history.is_array());
    std::vector<std::pair<std::string, bool>> got;
    for (auto& m : history) got.emplace_back(m["content"], m["is_archived"]);
    // Interleaved by time across sessions, the archived session "b" included.
    const std::vector<std::pair<std::string, bool>> want = {{"eight days, mark NULL", false},
                                                            {"one second older", true},
                                                            {"exactly seven days", false},
                                                            {"a minute ago", false},
                                                            {"today", false}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(history[0].size(), 5u);
    EXPECT_EQ(history[0]["model"], "local");
    // Shows that the command's marking step passed over the NULL row instead of setting it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE is_archived IS NULL"), 1);
  }
  // Without this the test could pass having checked nothing, if the clock ticked during all five
  // attempts.
  EXPECT_TRUE(same_second);
}

TEST_F(ChatCommands, LoadSessionJoinsMessagesWithoutIdAndThoseNamedDefault) {
  EXPECT_EQ(raw_call("save_message", {{"role", "user"}, {"content", "saved by the page"}}), "null");
  // One second ahead puts this row strictly after the saved one, so the order below does not
  // depend on how equal times are sorted.
  add("default", "assistant", "stored under default", "+1 seconds");
  add("other", "user", "elsewhere");
  json list = call("load_session", {{"sessionId", "default"}});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["content"], "saved by the page");
  // save_message takes no model, so the field is present but null.
  EXPECT_EQ(list[0]["model"], nullptr);
  EXPECT_EQ(list[0]["is_archived"], false);
  EXPECT_EQ(list[0]["role"], "user");
  // A length of 19 fits "YYYY-MM-DD HH:MM:SS", the form SQLite's datetime() produces.
  EXPECT_TRUE(list[0]["timestamp"].get<std::string>().size() == 19u) << list[0].dump();
  EXPECT_EQ(list[1]["content"], "stored under default");
  // Ids are bound unchanged: no trimming, no case folding.
  EXPECT_EQ(call("load_session", {{"sessionId", "Default"}}), json::array());
  EXPECT_EQ(call("load_session", {{"sessionId", "other"}}).size(), 1u);
}

TEST_F(ChatCommands, PendingResponseIsTheNewestAnswerWithItsCitations) {
  struct Case {
    std::optional<std::string> stored;
    json citations;
  };
  // A stored value that is NULL, not a list, or broken JSON gives an empty list instead of an
  // error. A valid list passes through unchanged, including an entry that has a title and nothing
  // else.
  const std::vector<Case> cases = {
      {std::nullopt, json::array()},
      {R"({"title":"not a list"})", json::array()},
      {"42", json::array()},
      {"[{\"title\":\"broken\"", json::array()},
      {R"([{"title":"Q3 report","path":"/v/q3.pdf","score":0.82},{"title":"web"}])",
       json::parse(R"([{"title":"Q3 report","path":"/v/q3.pdf","score":0.82},{"title":"web"}])")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A session per case, s0 to s4, keeps one case's answer from being the newest for another.
    const std::string session = "s" + std::to_string(n++);
    add(session, "user", "question");
    add(session, "assistant", "answer", "", "local", c.stored);
    json r = call("get_pending_response", {{"sessionId", session}});
    EXPECT_EQ(r["citations"], c.citations) << (c.stored ? *c.stored : "NULL");
    EXPECT_EQ(r["response"], "answer");
    EXPECT_EQ(r["model"], "local");
    EXPECT_EQ(r.size(), 3u);
  }

  // Newest by time; within one second the higher id; an older one stays behind; model may be null.
  add("t", "assistant", "an hour ago", "-1 hours");
  add("t", "assistant", "first of this second", "", std::nullopt);
  add("t", "assistant", "second of this second", "", std::nullopt);
  // This row is the newest in the session, but it is a question; the reply must still be the last
  // assistant message.
  add("t", "user", "a later question", "+1 seconds");
  json t = call("get_pending_response", {{"sessionId", "t"}});
  EXPECT_EQ(t["response"], "second of this second");
  EXPECT_EQ(t["model"], nullptr);
  EXPECT_EQ(call("get_pending_response", {{"sessionId", "t"}}), t);  // marks nothing

  // Only user rows: null. "default" never sees rows saved without a session id.
  add("only-user", "user", "hello?");
  EXPECT_EQ(call("get_pending_response", {{"sessionId", "only-user"}}), json(nullptr));
  // load_session with "default" would include this row, but get_pending_response compares the id
  // strictly.
  add(std::nullopt, "assistant", "no session id");
  EXPECT_EQ(call("get_pending_response", {{"sessionId", "default"}}), json(nullptr));
  add("default", "assistant", "named default");
  EXPECT_EQ(call("get_pending_response", {{"sessionId", "default"}})["response"], "named default");
}

TEST_F(ChatCommands, SessionListPutsPinnedFirstThenNewestAndKeepsFifty) {
  // 51 sessions, s00 the oldest; s00 pinned stays, the oldest unpinned (s01) goes.
  for (int i = 0; i < 51; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    // Question and answer are 200-i and 199-i minutes old: s00 ends 199 minutes ago and s50 ends
    // 149 minutes ago. Last messages are therefore a minute apart and the sort order has no ties.
    add(id, "user", std::string("first question of ") + id, "-" + std::to_string(200 - i) + " minutes");
    add(id, "assistant", "answer", "-" + std::to_string(199 - i) + " minutes");
  }
  EXPECT_EQ(raw_call("pin_session", {{"sessionId", "s00"}, {"pinned", true}}), "null");
  json list = call("get_chat_sessions");
  // Of 51 sessions 50 are kept: s00 takes the first place, and the other 49 places run from s50
  // down to s02, so s01 drops out. Pins must be sorted before the limit is applied, or s00 would
  // be cut as the oldest.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["session_id"], "s00");
  EXPECT_EQ(list[0]["is_pinned"], true);
  EXPECT_EQ(list[1]["session_id"], "s50");
  EXPECT_EQ(list[49]["session_id"], "s02");
  EXPECT_EQ(list[1]["title"], "first question of s50");
  EXPECT_EQ(list[1]["count"], 2);
  // These unpinned sessions have no metadata row, and the type falls back to "chat".
  EXPECT_EQ(list[1]["session_type"], "chat");
  EXPECT_EQ(list[1].size(), 6u);
  // Unpinning is the same command with false.
  EXPECT_EQ(raw_call("pin_session", {{"sessionId", "s00"}, {"pinned", false}}), "null");
  // With the pin gone, all 50 places go by time, from s50 down to s01, and now s00 is the one left
  // out.
  EXPECT_EQ(call("get_chat_sessions")[49]["session_id"], "s01");
  // Unpinning clears the flag and keeps the metadata row.
  EXPECT_EQ(count("SELECT is_pinned FROM chat_session_meta WHERE session_id = 's00'"), 0);
}

TEST_F(ChatCommands, TitlesAndSessionTypes) {
  add("named", "user", "the question", "-5 minutes");
  add("renamed-empty", "user", "hidden by an empty name", "-4 minutes");
  add("assistant-only", "assistant", "no user message", "-3 minutes");
  add("k", "user", "first knowledge question", "-2 minutes");
  add("k", "user", "second knowledge question", "-1 minutes");
  add(std::nullopt, "user", "saved without an id");
  meta("k", "knowledge");
  EXPECT_EQ(raw_call("rename_session", {{"sessionId", "named"}, {"name", "  My name  "}}), "null");
  // An empty name still counts as a name: the title becomes empty instead of falling back to the
  // first question.
  EXPECT_EQ(raw_call("rename_session", {{"sessionId", "renamed-empty"}, {"name", ""}}), "null");

  json all = call("get_chat_sessions");
  // Titles are looked up by id here, independent of order; the cases further down check the order.
  std::map<std::string, json> by_id;
  for (auto& e : all) by_id[e["session_id"].is_null() ? "<null>" : e["session_id"].get<std::string>()] = e;
  ASSERT_EQ(by_id.size(), 5u) << all.dump();
  EXPECT_EQ(by_id["named"]["title"], "  My name  ");
  EXPECT_EQ(by_id["renamed-empty"]["title"], "");
  // Without a name the title comes from the first user message, and an answer does not stand in
  // for it.
  EXPECT_EQ(by_id["assistant-only"]["title"], "");
  EXPECT_EQ(by_id["k"]["title"], "first knowledge question");
  EXPECT_EQ(by_id["k"]["session_type"], "knowledge");
  EXPECT_EQ(by_id["<null>"]["title"], "saved without an id");

  struct Case {
    json args;
    std::vector<std::string> ids;
  };
  // A missing, null or empty type means no filter. Other values match without regard to case but
  // are not trimmed, so a single space is a type no session has. "chat" also covers sessions
  // without a metadata row. The order is newest first: the message without an id was just written,
  // and "named" is five minutes old.
  const std::vector<Case> cases = {
      {json::object(), {"<null>", "k", "assistant-only", "renamed-empty", "named"}},
      {{{"sessionType", nullptr}}, {"<null>", "k", "assistant-only", "renamed-empty", "named"}},
      {{{"sessionType", ""}}, {"<null>", "k", "assistant-only", "renamed-empty", "named"}},
      {{{"sessionType", "Knowledge"}}, {"k"}},
      {{{"sessionType", "CHAT"}}, {"<null>", "assistant-only", "renamed-empty", "named"}},
      {{{"sessionType", "planning"}}, {}},
      {{{"sessionType", " "}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(call("get_chat_sessions", c.args)), c.ids) << c.args.dump();
}

TEST_F(ChatCommands, ArchivingMovesASessionBetweenTheListsWithItsPin) {
  add("p", "user", "pinned one", "-2 minutes");
  add("q", "user", "plain one", "-1 minutes");
  add(std::nullopt, "user", "page message");
  meta("q", "knowledge");
  ASSERT_EQ(raw_call("pin_session", {{"sessionId", "p"}, {"pinned", true}}), "null");
  ASSERT_EQ(raw_call("archive_session", {{"sessionId", "p"}}), "null");
  ASSERT_EQ(raw_call("archive_session", {{"sessionId", "q"}}), "null");
  // No message carries the id "default" here. The flag is stored under that name and applies to
  // the messages without a session id, which therefore leave the live list too.
  ASSERT_EQ(raw_call("archive_session", {{"sessionId", "default"}}), "null");

  EXPECT_EQ(call("get_chat_sessions"), json::array());
  json archived = call("get_archived_sessions");
  // Sorted by time alone: "p" was pinned, yet it comes last as the oldest.
  EXPECT_EQ(ids(archived), (std::vector<std::string>{"<null>", "q", "p"}));
  for (auto& e : archived) {
    // The archived list reports no pins, although the pin of "p" is still stored, as its return to
    // the live list shows.
    EXPECT_EQ(e["is_pinned"], false);
    EXPECT_FALSE(e.contains("session_type"));
    EXPECT_EQ(e.size(), 5u);
  }
  // Entries do not show their type here, but the filter still works on the stored one.
  EXPECT_EQ(ids(call("get_archived_sessions", {{"sessionType", "knowledge"}})), std::vector<std::string>{"q"});
  EXPECT_EQ(ids(call("get_archived_sessions", {{"sessionType", ""}})).size(), 3u);

  ASSERT_EQ(raw_call("unarchive_session", {{"sessionId", "p"}}), "null");
  json live = call("get_chat_sessions");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["session_id"], "p");
  EXPECT_EQ(live[0]["is_pinned"], true);
}

TEST_F(ChatCommands, FlagsCreateMissingRowsAndUnarchiveNeverDoes) {
  // Succeeds for an unknown session without inserting anything, unlike pin, rename and archive,
  // which create the row they need.
  EXPECT_EQ(raw_call("unarchive_session", {{"sessionId", "ghost"}}), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);

  // Pinned before its first turn: a row with the defaults; the turn's own insert does not change its type.
  ASSERT_EQ(raw_call("pin_session", {{"sessionId", "early"}, {"pinned", true}}), "null");
  auto row = pool_.query_row("SELECT name, is_pinned, is_archived, session_type FROM chat_session_meta "
                             "WHERE session_id = 'early'");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((**row)[0].is_null());
  EXPECT_EQ((**row)[1].as_int(), 1);
  EXPECT_EQ((**row)[2].as_int(), 0);
  EXPECT_EQ((**row)[3].as_text(), "chat");
  // A metadata row without messages is in no list.
  ASSERT_EQ(raw_call("archive_session", {{"sessionId", "named-only"}}), "null");
  EXPECT_EQ(call("get_chat_sessions"), json::array());
  EXPECT_EQ(call("get_archived_sessions"), json::array());

  // Stands for the insert made by the first chat turn. The row from pinning already exists, so
  // "planning" is ignored and the type stays "chat".
  meta("early", "planning");
  add("early", "user", "now it starts");
  json live = call("get_chat_sessions");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["session_type"], "chat");
  EXPECT_EQ(live[0]["is_pinned"], true);

  // Rename and archive change only their own column.
  ASSERT_EQ(raw_call("rename_session", {{"sessionId", "early"}, {"name", "Trip"}}), "null");
  ASSERT_EQ(raw_call("archive_session", {{"sessionId", "early"}}), "null");
  row = pool_.query_row("SELECT name, is_pinned, is_archived, session_type FROM chat_session_meta "
                        "WHERE session_id = 'early'");
  EXPECT_EQ((**row)[0].as_text(), "Trip");
  // Archiving leaves the stored pin at 1, which is what allows it to reappear after unarchiving.
  EXPECT_EQ((**row)[1].as_int(), 1);
  EXPECT_EQ((**row)[2].as_int(), 1);
}

TEST_F(ChatCommands, DeletesRemoveMessagesAndMetadataOnly) {
  add("a", "user", "q1");
  add("a", "assistant", "a1");
  add(std::nullopt, "user", "page");
  add("default", "assistant", "named default");
  add("b", "user", "q2");
  meta("a", "knowledge");
  ASSERT_TRUE(pool_.execute("INSERT INTO chat_summaries (session_id, summary, turn_count) VALUES ('a', 'sum', 10)"));
  ASSERT_TRUE(pool_.execute("INSERT INTO agent_facts (category, key, value) VALUES ('preference', 'tea', 'green')"));
  ASSERT_TRUE(pool_.execute("INSERT INTO intent_memory (query_text, embedding, intent, source) "
                            "VALUES ('hello', x'0000803f', 'Chat', 'seed')"));

  // Counts the two messages; the metadata row that goes with them is not included in the number.
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "a"}}), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
  // Covers both kinds of row: the one without an id and the one literally named "default". Only
  // the question of "b" remains.
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "default"}}), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
  // No messages with that id: 0, and its metadata row still goes.
  ASSERT_EQ(raw_call("rename_session", {{"sessionId", "empty"}, {"name", "x"}}), "null");
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "empty"}}), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);

  meta("b", "chat");
  // The reply again counts messages alone, here the one of "b", although its metadata row is
  // cleared as well.
  EXPECT_EQ(raw_call("clear_chat_history"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
  // The summary belongs to session "a", deleted earlier, and outlives both that deletion and the
  // clearing of the history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_facts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_memory"), 1);
}

TEST_F(ChatCommands, AFailedMessageDeleteLeavesTheSessionWhole) {
  add("a", "user", "keep me");
  ASSERT_EQ(raw_call("rename_session", {{"sessionId", "a"}, {"name", "Kept"}}), "null");
  ASSERT_EQ(raw_call("pin_session", {{"sessionId", "a"}, {"pinned", true}}), "null");
  // The trigger is part of the database schema, so it also fires on whichever pooled connection a
  // command uses. RAISE(ABORT) undoes the failing statement but leaves a surrounding transaction
  // open, so a command that began one has to roll it back itself.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse BEFORE DELETE ON chat_messages "
                            "BEGIN SELECT RAISE(ABORT, 'messages are locked'); END"));
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "a"}}), "ERR:messages are locked");
  EXPECT_EQ(raw_call("clear_chat_history"), "ERR:messages are locked");
  // Name and pin are stored in the metadata row, so seeing both proves that the row was not
  // deleted while its message stayed.
  json live = call("get_chat_sessions");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["title"], "Kept");
  EXPECT_EQ(live[0]["is_pinned"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
  // The connection went back to the pool without an open transaction.
  ASSERT_TRUE(pool_.execute("DROP TRIGGER refuse"));
  EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", "a"}}), "1");
}

TEST_F(ChatCommands, AFailedStatementFailsWithTheDatabaseTextAndHistoryIgnoresTheMarkUpdate) {
  add("a", "user", "old", "-9 days");
  // Blocks the update that marks old messages. The message is nine days old and would otherwise be
  // marked; the history must still arrive, with the mark left false.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER no_mark BEFORE UPDATE ON chat_messages "
                            "BEGIN SELECT RAISE(ABORT, 'no marks'); END"));
  json history = call("get_chat_history");
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["is_archived"], false);
  // With the metadata table gone, both a read and a write fail, and SQLite's text must reach the
  // caller behind the prefix.
  ASSERT_TRUE(pool_.execute("DROP TABLE chat_session_meta"));
  EXPECT_EQ(raw_call("get_chat_sessions"), "ERR:no such table: chat_session_meta");
  EXPECT_EQ(raw_call("pin_session", {{"sessionId", "a"}, {"pinned", true}}), "ERR:no such table: chat_session_meta");
}

TEST_F(ChatCommands, BadArgumentsAreRefusedBeforeAnyStatement) {
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  // A missing key, a null and a wrong type are refused alike, and nothing is converted: 1 and
  // "true" are not accepted for `pinned`. `key` is the argument the error must name, which for
  // save_message without a role is `role`.
  const std::vector<Case> cases = {
      {"load_session", json::object(), "sessionId"},
      {"load_session", {{"sessionId", nullptr}}, "sessionId"},
      {"load_session", {{"sessionId", 7}}, "sessionId"},
      {"delete_chat_session", {{"sessionId", json::array()}}, "sessionId"},
      {"get_pending_response", {{"sessionId", false}}, "sessionId"},
      {"save_message", {{"content", "x"}}, "role"},
      {"save_message", {{"role", "user"}, {"content", nullptr}}, "content"},
      {"save_message", {{"role", "user"}, {"content", json::object()}}, "content"},
      {"rename_session", {{"sessionId", "a"}}, "name"},
      {"rename_session", {{"sessionId", "a"}, {"name", 3}}, "name"},
      {"pin_session", {{"sessionId", "a"}, {"pinned", 1}}, "pinned"},
      {"pin_session", {{"sessionId", "a"}, {"pinned", "true"}}, "pinned"},
      {"pin_session", {{"sessionId", "a"}}, "pinned"},
      {"archive_session", {{"sessionId", 1.5}}, "sessionId"},
      {"unarchive_session", json::object(), "sessionId"},
  };
  add("a", "user", "still here");
  for (const auto& c : cases) {
    const std::string reply = raw_call(c.command, c.args);
    const std::string want = "ERR:invalid args `" + c.key + "` for command `" + c.command + "`";
    // Only the beginning is compared, so the reply may go on to explain what was wrong with the
    // value.
    EXPECT_EQ(reply.rfind(want, 0), 0u) << c.command << " " << c.args.dump() << " -> " << reply;
  }
  // One message means that no refused save_message wrote a row and no refused delete removed one;
  // the count below shows the same for rename, pin and archive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
}

TEST_F(ChatCommands, AnyIdIsBoundAsAParameterAndMatchesOnlyItself) {
  // Values that would go wrong if the id were trimmed, pasted into the SQL, matched as a LIKE or
  // GLOB pattern, or cut short: blank text, quotes, an always-true condition, wildcards, non-ASCII
  // text and 10,000 characters.
  const std::vector<std::string> ids_to_try = {"",       "   ",         "it's \"quoted\"", "x' OR '1'='1",
                                               "a%_*",   "Ünïcødé 会话 🚀", std::string(10000, 'z')};
  // Every id gets its message before the first is tested, so a match that is too wide would return
  // more than one row below.
  for (std::size_t k = 0; k < ids_to_try.size(); ++k) add(ids_to_try[k], "user", "message " + std::to_string(k));
  add("bystander", "user", "never touched");
  add("bystander", "assistant", "bystander answer");
  for (std::size_t k = 0; k < ids_to_try.size(); ++k) {
    const std::string& id = ids_to_try[k];
    // Traces the index rather than the id, which may be 10,000 characters long.
    SCOPED_TRACE(k);
    json msgs = call("load_session", {{"sessionId", id}});
    ASSERT_TRUE(msgs.is_array()) << msgs.dump().substr(0, 300);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["content"], "message " + std::to_string(k));
    add(id, "assistant", "answer " + std::to_string(k));
    EXPECT_EQ(call("get_pending_response", {{"sessionId", id}})["response"], "answer " + std::to_string(k));
    ASSERT_EQ(raw_call("rename_session", {{"sessionId", id}, {"name", id}}), "null");
    ASSERT_EQ(raw_call("pin_session", {{"sessionId", id}, {"pinned", true}}), "null");
    ASSERT_EQ(raw_call("archive_session", {{"sessionId", id}}), "null");
    ASSERT_EQ(raw_call("unarchive_session", {{"sessionId", id}}), "null");
    // Rename, pin, archive and unarchive all have to hit the same single row, and the pin has to
    // survive the two moves.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta WHERE is_pinned = 1"), 1);
    // Two rows: the message stored at the start and the answer added in this pass.
    EXPECT_EQ(raw_call("delete_chat_session", {{"sessionId", id}}), "2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'bystander'"), 2);
  // Together with the count above, this shows that the bystander's two rows are the only ones
  // left, so each delete took its own session and nothing else.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 2);
}

}  // namespace
}  // namespace zembra
