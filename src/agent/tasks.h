#pragma once
// The task queue's commands (task_create, task_get, task_list, task_pause, task_resume, task_cancel,
// agent_continue) and the progress writer of running tasks. Each command is one SQL statement with bound
// parameters; a failed statement gives SQLite's own text. No command deletes a row.
//
//   auto id = agent::task_create(pool, "EMBED_DOCUMENT", "42", std::nullopt, std::nullopt);  // PENDING row
//   auto rec = agent::task_get(pool, *id);                                    // records::TaskRecord
//   agent::save_task_progress(pool, *id, R"({"step":2})", 2);                // failures are dropped
//
// Status changes (the scheduler and the runner make the others, agent/scheduler.h):
//   task_pause     PENDING, RUNNING -> PAUSED     (a running task's run still ends and sets the outcome)
//   task_resume    FAILED, PAUSED, DEAD_LETTER -> PENDING, attempts and error cleared
//   task_cancel    PENDING, PAUSED -> FAILED "Cancelled by user"
//   agent_continue PAUSED -> PENDING with a larger step budget; emits `agent-resumed`
// A task's input stays in `payload`; what a run has done so far goes to `progress` (never `payload`), so a
// retried or resumed task reads its input again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/events.h"
#include "records/chat.h"
#include "util/result.h"

namespace zembra::agent {

inline constexpr std::int64_t kDefaultMaxSteps = 10;
inline constexpr std::int64_t kDefaultExtraSteps = 5;
inline constexpr int kTaskListLimit = 200;

// Inserts a PENDING row (priority 0 and 10 steps unless given; nothing is validated); gives its new id,
// a random version-4 UUID.
Result<std::string> task_create(const db::DbPool& pool, const std::string& task_type,
                                const std::optional<std::string>& payload, std::optional<std::int64_t> priority,
                                std::optional<std::int64_t> max_steps);

// The row with this id. No row: "no rows returned by a query that expected to return at least one row";
// a row a foreign writer left unreadable: "task {id} cannot be read: {reason}".
Result<records::TaskRecord> task_get(const db::DbPool& pool, const std::string& id);

// The newest 200 rows (created_at descending), all or those whose status is exactly `status_filter`.
// Unreadable rows are left out with a warning.
Result<std::vector<records::TaskRecord>> task_list(const db::DbPool& pool,
                                                   const std::optional<std::string>& status_filter);

// These three change nothing, and succeed, for an id without a row or a row in another state.
Result<void> task_pause(const db::DbPool& pool, const std::string& id);
Result<void> task_resume(const db::DbPool& pool, const std::string& id);
Result<void> task_cancel(const db::DbPool& pool, const std::string& id);

// Adds max(extra_steps, 1) steps (5 when absent) to a PAUSED task and makes it PENDING; emits
// `agent-resumed` {extraSteps, taskId} to the main window and replies "Task {} resumed (+{} steps)".
// No PAUSED row: "Task {} is not PAUSED (already resumed or not found)".
Result<std::string> agent_continue(const db::DbPool& pool, platform::EventSink* events, const std::string& id,
                                   std::optional<std::int64_t> extra_steps);

// Writes the step reached and the progress record (JSON text) of a running task; the outcome is dropped.
// The connection form writes inside whatever transaction that connection has open.
void save_task_progress(const db::DbPool& pool, const std::string& id, const std::string& progress,
                        std::int64_t step_index);
void save_task_progress(db::Connection& conn, const std::string& id, const std::string& progress,
                        std::int64_t step_index);

}  // namespace zembra::agent
