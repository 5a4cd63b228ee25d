// The task commands through the dispatcher, on a real SQLCipher database: replies, texts and the rows
// they leave.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "agent/tasks.h"
#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"

namespace zembra {
namespace {

// Sends command names with JSON arguments through the dispatcher, compares the reply text, then
// checks the rows in task_queue through the same pool the commands use. SetUp has to register that
// pool as state before the first call, because a command looks its state up when it runs. Tests
// make a row with task_create or plain SQL, force it into a status with set, run the command and
// read the row back with task_get. Columns that task_get does not reply, such as started_at and
// progress, are queried directly. A reply is JSON text on success and "ERR:" plus a message on
// failure.
class TaskCommands : public test::DbTest {
 protected:
  void SetUp() override {
    pool = std::make_shared<db::DbPool>(open());
    h.state.manage(pool);
    main::register_agent_commands(h.d());
  }
  // The progress test closes the pool itself, so close runs twice there and has to accept that.
  void TearDown() override { pool->close(); }

  std::string call(const std::string& name, const nlohmann::json& args) { return h.call(name, main::Payload(args)); }
  // The reply is a JSON string, so parsing removes its quotes. An "ERR:" reply is not JSON: parse
  // throws and the test fails here, so use this only where success is expected.
  std::string create(const nlohmann::json& args) { return nlohmann::json::parse(call("task_create", args)).get<std::string>(); }
  nlohmann::json get(const std::string& id) { return nlohmann::json::parse(call("task_get", {{"taskId", id}})); }
  // The assignments are pasted into the statement, so text values must bring their own SQL quotes;
  // only the id is bound. A failed ASSERT leaves just this helper, and the calling test goes on.
  void set(const std::string& id, const std::string& assignments) {
    ASSERT_TRUE(pool->execute("UPDATE task_queue SET " + assignments + " WHERE id = ?1", {id}));
  }

  std::shared_ptr<db::DbPool> pool;
  test::DispatchHarness h;
};

TEST_F(TaskCommands, CreateStoresWhatItIsGivenAndGetRepliesTheRecordInOrder) {
  const std::string id = create({{"taskType", "web_search"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
  // before it.
  EXPECT_EQ(id[14], '4');
  const std::string reply = call("task_get", {{"taskId", id}});
  auto created = get(id)["created_at"].get<std::string>();
  // The raw text is compared because a parsed nlohmann::json object sorts its keys and would hide
  // a changed order. It also pins the values used for omitted arguments, such as priority 0 and
  // max_steps 10.
  EXPECT_EQ(reply, R"({"id":")" + id + R"(","task_type":"web_search","payload":null,"status":"PENDING","priority":0,)"
                       R"("step_index":0,"max_steps":10,"retry_count":0,"dead_letter_reason":null,"error_msg":null,)"
                       R"("created_at":")" + created + R"(","completed_at":null})");
  EXPECT_TRUE(std::regex_match(created, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));

  // Nothing is validated: empty type, zero budget, negative priority, any payload.
  const std::string odd = create({{"taskType", ""}, {"payload", "  x "}, {"priority", -7}, {"maxSteps", 0}});
  // The default of 10 steps is for a missing maxSteps only; an explicit 0 must not be taken for a
  // missing one.
  auto rec = get(odd);
  EXPECT_EQ(rec["task_type"], "");
  EXPECT_EQ(rec["payload"], "  x ");
  EXPECT_EQ(rec["priority"], -7);
  EXPECT_EQ(rec["max_steps"], 0);

  // Two identical calls make two rows.
  EXPECT_NE(create({{"taskType", "fs_read"}, {"payload", "a"}}), create({{"taskType", "fs_read"}, {"payload", "a"}}));

  // Arguments are decoded before anything runs.
  EXPECT_EQ(call("task_create", {{"taskType", "x"}, {"priority", 1.5}}),
            "ERR:invalid args `priority` for command `task_create`: invalid type: floating point `1.5`, expected i64");
  // This is 2^64-1, above the signed 64-bit maximum. The ull suffix keeps it unsigned in the JSON,
  // so the message shows it whole and not as -1.
  EXPECT_EQ(call("task_create", {{"taskType", "x"}, {"maxSteps", 18446744073709551615ull}}),
            "ERR:invalid args `maxSteps` for command `task_create`: invalid value: integer `18446744073709551615`, "
            "expected i64");
}

TEST_F(TaskCommands, GetOfAMissingOrForeignRow) {
  EXPECT_EQ(call("task_get", {{"taskId", "nope"}}),
            "ERR:no rows returned by a query that expected to return at least one row");
  // A row without created_at and with every optional column NULL.
  ASSERT_TRUE(pool->execute("INSERT INTO task_queue (id, task_type, created_at) VALUES ('bare', 'X', NULL)"));
  auto rec = get("bare");
  EXPECT_EQ(rec["created_at"], "");
  for (const char* k : {"payload", "dead_letter_reason", "error_msg", "completed_at"}) EXPECT_TRUE(rec[k].is_null()) << k;

  // A row a foreign writer left with text in an integer column fails with a clear text.
  ASSERT_TRUE(pool->execute("INSERT INTO task_queue (id, task_type, priority) VALUES ('bad', 'X', 'high')"));
  // SQLite keeps 'high' as text because it cannot be turned into a number. The index counts from
  // zero in record order: id, task_type, payload, status, priority.
  EXPECT_EQ(call("task_get", {{"taskId", "bad"}}),
            "ERR:task bad cannot be read: Invalid column type Text at index: 4, name: priority");
}

TEST_F(TaskCommands, ListIsNewestFirstFilteredExactlyAndSkipsUnreadableRows) {
  // Explicit times one second apart give a definite order, from t0 at 00:00:00 to t249 at
  // 00:04:09. Even numbers are PENDING and odd ones are not, 125 of each.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(pool->execute("INSERT INTO task_queue (id, task_type, status, created_at) VALUES (?1, 'X', ?2, "
                              "datetime('2026-01-01 00:00:00', '+' || ?3 || ' seconds'))",
                              {"t" + std::to_string(i), i % 2 ? "DONE_ODD" : "PENDING", i}));
  auto all = nlohmann::json::parse(call("task_list", nlohmann::json::object()));
  // The list stops at 200 rows and drops the oldest, so of 250 rows t249 down to t50 remain.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["id"], "t249");
  EXPECT_EQ(all[199]["id"], "t50");
  EXPECT_EQ(nlohmann::json::parse(call("task_list", {{"statusFilter", nullptr}})).size(), 200u);

  auto pending = nlohmann::json::parse(call("task_list", {{"statusFilter", "PENDING"}}));
  // The filter has to apply before the limit of 200: filtering the newest 200 rows afterwards
  // would leave only the 100 even ones from t50 to t248.
  ASSERT_EQ(pending.size(), 125u);
  EXPECT_EQ(pending[0]["id"], "t248");
  // An empty filter is compared like any other text and matches nothing; only a missing or null
  // filter lists every status.
  for (const char* f : {"pending", "", "PENDING "})
    EXPECT_EQ(call("task_list", {{"statusFilter", f}}), "[]") << f;

  // A foreign row (text in retry_count) is left out; the rest of the queue still shows.
  ASSERT_TRUE(pool->execute("INSERT INTO task_queue (id, task_type, status) VALUES ('n', 'X', 'PENDING')"));
  ASSERT_TRUE(pool->execute("UPDATE task_queue SET retry_count = 'two' WHERE id = 'n'"));
  // The new row is also PENDING and would be the 126th. One unreadable row fails task_get, but
  // here it must not cost the caller the whole list.
  auto with_bad = nlohmann::json::parse(call("task_list", {{"statusFilter", "PENDING"}}));
  EXPECT_EQ(with_bad.size(), 125u);

  // The reply is exactly the records' text in row order.
  ASSERT_TRUE(pool->execute("DELETE FROM task_queue"));
  EXPECT_EQ(call("task_list", nlohmann::json::object()), "[]");
}

// A case with equal from and to is a refused change. Each row first gets marker values in the
// fields a command could reset, so a field left alone can be told from a cleared one.
TEST_F(TaskCommands, StatusChangesFollowTheTable) {
  struct Case {
    const char* command;
    const char* from;
    const char* to;  // status afterwards
  } cases[] = {
      {"task_pause", "PENDING", "PAUSED"},      {"task_pause", "RUNNING", "PAUSED"},
      {"task_pause", "COMPLETED", "COMPLETED"}, {"task_pause", "FAILED", "FAILED"},
      {"task_resume", "FAILED", "PENDING"},     {"task_resume", "PAUSED", "PENDING"},
      {"task_resume", "DEAD_LETTER", "PENDING"}, {"task_resume", "RUNNING", "RUNNING"},
      {"task_resume", "COMPLETED", "COMPLETED"}, {"task_cancel", "PENDING", "FAILED"},
      {"task_cancel", "PAUSED", "FAILED"},      {"task_cancel", "RUNNING", "RUNNING"},
      {"task_cancel", "DEAD_LETTER", "DEAD_LETTER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on " + c.from);
    const std::string id = create({{"taskType", "X"}, {"payload", "in"}});
    set(id, std::string("status = '") + c.from +
                "', retry_count = 2, error_msg = 'boom', dead_letter_reason = 'why', started_at = '2026-01-01', "
                "step_index = 3");
    EXPECT_EQ(call(c.command, {{"taskId", id}}), "null");
    auto rec = get(id);
    EXPECT_EQ(rec["status"], c.to);
    EXPECT_EQ(rec["payload"], "in");
    EXPECT_EQ(rec["step_index"], 3);
    EXPECT_EQ(rec["dead_letter_reason"], "why");
    const bool changed = std::string(c.from) != c.to;
    auto started = pool->query_value("SELECT started_at FROM task_queue WHERE id = ?1", {id});
    // Resuming starts the attempts afresh but keeps step_index and dead_letter_reason, which are
    // checked above for every case.
    if (changed && std::string(c.command) == "task_resume") {
      EXPECT_EQ(rec["retry_count"], 0);
      EXPECT_TRUE(rec["error_msg"].is_null());
      EXPECT_TRUE((*started)->is_null());
    } else if (changed && std::string(c.command) == "task_cancel") {
      // A cancelled task ends as FAILED, the same status task_resume accepts, so only this text
      // tells it from a task that failed by itself.
      EXPECT_EQ(rec["error_msg"], "Cancelled by user");
      EXPECT_FALSE(rec["completed_at"].is_null());
      EXPECT_EQ(rec["retry_count"], 2);
    } else {
      // This branch covers both a successful pause and every refused change: neither may touch the
      // retry count, the error or the completion time.
      EXPECT_EQ(rec["retry_count"], 2);
      EXPECT_EQ(rec["error_msg"], "boom");
      EXPECT_TRUE(rec["completed_at"].is_null());
    }
  }
  // An unknown id changes nothing and replies null.
  for (const char* c : {"task_pause", "task_resume", "task_cancel"}) EXPECT_EQ(call(c, {{"taskId", "nope"}}), "null");
}

TEST_F(TaskCommands, ContinueAddsStepsToAPausedTaskOnly) {
  struct Case {
    nlohmann::json extra;  // null: not sent
    // Steps expected on top of the default 10. A missing value counts as 5, while 0 and -3 are
    // raised to 1, so a continued task gains at least one step: -3 gives max_steps 11.
    std::int64_t added;
  } cases[] = {{nullptr, 5}, {0, 1}, {-3, 1}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The harness keeps events from earlier cases, and the check below expects exactly one.
    h.events.clear();
    const std::string id = create({{"taskType", "PLANNING"}, {"payload", "goal"}});
    set(id, "status = 'PAUSED', step_index = 10, retry_count = 1, started_at = '2026-01-01'");
    nlohmann::json args = {{"taskId", id}};
    if (!c.extra.is_null()) args["extraSteps"] = c.extra;
    EXPECT_EQ(call("agent_continue", args),
              nlohmann::json(fmt::format("Task {} resumed (+{} steps)", id, c.added)).dump());
    auto rec = get(id);
    EXPECT_EQ(rec["status"], "PENDING");
    // The budget grows and step_index stays, so a task stopped at 10 of 10 can go on from there.
    // Unlike task_resume, this keeps retry_count.
    EXPECT_EQ(rec["max_steps"], 10 + c.added);
    EXPECT_EQ(rec["step_index"], 10);
    EXPECT_EQ(rec["retry_count"], 1);
    EXPECT_EQ(rec["payload"], "goal");
    EXPECT_TRUE((*pool->query_value("SELECT started_at FROM task_queue WHERE id = ?1", {id}))->is_null());
    auto events = h.events.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "agent-resumed");
    EXPECT_FALSE(events[0].to_all);
    // The doubled braces are fmt's escape for literal ones. The keys come out in alphabetical
    // order because nlohmann::json sorts them.
    EXPECT_EQ(events[0].payload.dump(), fmt::format(R"({{"extraSteps":{},"taskId":"{}"}})", c.added, id));

    // A second call right after finds it no longer PAUSED.
    EXPECT_EQ(call("agent_continue", {{"taskId", id}}),
              fmt::format("ERR:Task {} is not PAUSED (already resumed or not found)", id));
  }
  h.events.clear();
  EXPECT_EQ(call("agent_continue", {{"taskId", "ghost"}}),
            "ERR:Task ghost is not PAUSED (already resumed or not found)");
  EXPECT_EQ(h.events.count("agent-resumed"), 0u);
}

TEST_F(TaskCommands, ProgressGoesToItsOwnColumnAndTheInputStays) {
  const std::string id = create({{"taskType", "EMBED_DOCUMENT"}, {"payload", "42"}});
  agent::save_task_progress(*pool, id, R"({"doc_id":42,"model":"all-minilm:v2","step":2})", 2);
  auto rec = get(id);
  EXPECT_EQ(rec["payload"], "42");
  EXPECT_EQ(rec["step_index"], 2);
  EXPECT_EQ((*pool->query_value("SELECT progress FROM task_queue WHERE id = ?1", {id}))->as_text(),
            R"({"doc_id":42,"model":"all-minilm:v2","step":2})");
  // A document's tasks are still found by their payload.
  EXPECT_EQ((*pool->query_value("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT' AND payload = '42'"))
                ->as_int(),
            1);
  // A failed save is dropped (a closed pool): no throw, nothing reported.
  pool->close();
  agent::save_task_progress(*pool, id, "{}", 4);
}

TEST_F(TaskCommands, ADatabaseErrorIsTheReply) {
  ASSERT_TRUE(pool->execute("ALTER TABLE task_queue RENAME TO task_queue_gone"));
  // An unknown id replies null, so this error shows that a failed statement is not mistaken for a
  // row that was not found.
  EXPECT_EQ(call("task_pause", {{"taskId", "x"}}), "ERR:no such table: task_queue");
  EXPECT_EQ(call("task_list", nlohmann::json::object()), "ERR:no such table: task_queue");
  ASSERT_TRUE(pool->execute("ALTER TABLE task_queue_gone RENAME TO task_queue"));
}

}  // namespace
}  // namespace zembra
