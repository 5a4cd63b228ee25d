/*
 * Each command here is one SQL statement whose WHERE clause holds the state rule, so the check and
 * the change happen together and no status is read beforehand. Commands that change rows go
 * through the pool's execute, while the two readers hold a connection for as long as their
 * prepared statement is in use. The row's status is the only thing these functions share with the
 * scheduler: a command edits the row and a later claim picks it up. Progress writes touch other
 * columns and leave the status alone.
 */
#include "agent/tasks.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/row_statement.h"
#include "platform/log.h"
#include "task_queue/task_queue.h"
#include "util/uuid.h"

namespace zembra::agent {
namespace {

constexpr std::string_view kLog = "agent";

}  // namespace

// The id is made here rather than by the database, so it can be returned without a second query.
// Defaults replace only absent values: an explicit max_steps of 0 is stored as 0.
Result<std::string> task_create(const db::DbPool& pool, const std::string& task_type,
                                const std::optional<std::string>& payload, std::optional<std::int64_t> priority,
                                std::optional<std::int64_t> max_steps) {
  std::string id = util::uuid_v4();
  auto r = pool.execute(
      "INSERT INTO task_queue\n"
      "             (id, task_type, payload, status, priority, max_steps, step_index, retry_count)\n"
      "         VALUES (?1, ?2, ?3, 'PENDING', ?4, ?5, 0, 0)",
      {id, task_type, payload, priority.value_or(0), max_steps.value_or(kDefaultMaxSteps)});
  if (!r) return std::unexpected(r.error());
  return id;
}

Result<records::TaskRecord> task_get(const db::DbPool& pool, const std::string& id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The shared SELECT text ends before any condition, so the WHERE clause can be appended to it.
  auto st = db::RowStatement::prepare(**conn, std::string(task_queue::kTaskSelect) + "\n         WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, id); !b) return std::unexpected(b.error());
  // A step can fail, find a row or find none; the last two are told apart by the value, so a
  // missing id is not mistaken for a database error.
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return fail("no rows returned by a query that expected to return at least one row");
  // The row is decoded while the statement still stands on it, so this must come before `st` and
  // `conn` leave scope.
  auto rec = task_queue::task_from_row(records::Row(st->get()));
  if (!rec) return fail(fmt::format("task {} cannot be read: {}", id, rec.error().message));
  return rec;
}

Result<std::vector<records::TaskRecord>> task_list(const db::DbPool& pool,
                                                   const std::optional<std::string>& status_filter) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // A NULL created_at would not fit a plain text field, so it is read as ''; such rows sort last
  // in the descending order.
  std::string sql =
      "SELECT id, task_type, payload, status, priority, step_index, max_steps,\n"
      "                    retry_count, dead_letter_reason, error_msg,\n"
      "                    COALESCE(created_at, '') AS created_at,\n"
      "                    completed_at\n"
      "             FROM task_queue\n";
  // The placeholder and the bind below depend on the same condition. Binding ?1 to a statement
  // without it is an error in SQLite, so change both together.
  if (status_filter) sql += "             WHERE status = ?1\n";
  sql += "             ORDER BY created_at DESC\n             LIMIT 200";
  auto st = db::RowStatement::prepare(**conn, sql);
  if (!st) return std::unexpected(st.error());
  if (status_filter) {
    if (auto b = st->bind_text(1, *status_filter); !b) return std::unexpected(b.error());
  }
  return task_queue::tasks_from_rows(st->get());
}

Result<void> task_pause(const db::DbPool& pool, const std::string& id) {
  auto r = pool.execute(
      "UPDATE task_queue SET status = 'PAUSED'\n"
      "         WHERE id = ?1 AND status IN ('PENDING', 'RUNNING')",
      {id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Clearing retry_count gives the task its full set of attempts again. step_index, max_steps and
// progress are left as they were.
Result<void> task_resume(const db::DbPool& pool, const std::string& id) {
  auto r = pool.execute(
      "UPDATE task_queue\n"
      "         SET status = 'PENDING', started_at = NULL, error_msg = NULL,\n"
      "             retry_count = 0\n"
      "         WHERE id = ?1\n"
      "           AND status IN ('FAILED', 'PAUSED', 'DEAD_LETTER')",
      {id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// A RUNNING row is not accepted here. A cancelled row ends as FAILED, which is one of the states
// task_resume takes, so a cancellation can be undone.
Result<void> task_cancel(const db::DbPool& pool, const std::string& id) {
  auto r = pool.execute(
      "UPDATE task_queue\n"
      "         SET status = 'FAILED', error_msg = 'Cancelled by user',\n"
      "             completed_at = CURRENT_TIMESTAMP\n"
      "         WHERE id = ?1 AND status IN ('PENDING', 'PAUSED')",
      {id});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> agent_continue(const db::DbPool& pool, platform::EventSink* events, const std::string& id,
                                   std::optional<std::int64_t> extra_steps) {
  // The lower bound keeps the budget growing: a request of 0 or -3 becomes 1, and 8 stays 8.
  const std::int64_t extra = std::max<std::int64_t>(extra_steps.value_or(kDefaultExtraSteps), 1);
  // The addition is done in SQL on the stored value, so 10 steps plus 5 gives 15 without reading
  // the row first. Unlike task_resume, this keeps retry_count and error_msg.
  auto changed = pool.execute(
      "UPDATE task_queue\n"
      "         SET status    = 'PENDING',\n"
      "             max_steps = max_steps + ?1,\n"
      "             started_at = NULL\n"
      "         WHERE id = ?2 AND status = 'PAUSED'",
      {extra, id});
  if (!changed) return std::unexpected(changed.error());
  // The changed-row count is what detects a repeated request: the first call made the row PENDING,
  // so a second one matches nothing, adds no steps and emits no event.
  if (*changed == 0) return fail(fmt::format("Task {} is not PAUSED (already resumed or not found)", id));
  nlohmann::json payload;
  payload["taskId"] = id;
  payload["extraSteps"] = extra;
  platform::emit_to(events, "agent-resumed", payload);
  log::info(kLog, "[PLANNING] task={} resumed with +{} steps budget", id, extra);
  return fmt::format("Task {} resumed (+{} steps)", id, extra);
}

namespace {
// Shared by both overloads so that they write the same columns. The status is not part of the
// condition, so progress is still recorded for a task paused during its run.
constexpr const char* kSaveProgressSql = "UPDATE task_queue SET step_index = ?1, progress = ?2 WHERE id = ?3";
}

void save_task_progress(const db::DbPool& pool, const std::string& id, const std::string& progress,
                        std::int64_t step_index) {
  (void)pool.execute(kSaveProgressSql, {step_index, progress, id});
}

// With a transaction open on `conn`, the progress is committed or rolled back together with the
// work it describes.
void save_task_progress(db::Connection& conn, const std::string& id, const std::string& progress,
                        std::int64_t step_index) {
  (void)conn.execute(kSaveProgressSql, {step_index, progress, id});
}

}  // namespace zembra::agent
