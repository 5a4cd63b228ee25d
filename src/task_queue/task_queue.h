#pragma once
// Reading task rows: one TaskRecord per row of a task_queue select that names the record's columns
// (id, task_type, payload, status, priority, step_index, max_steps, retry_count, dead_letter_reason,
// error_msg, created_at, completed_at), read by name.
//
//   auto st = db::RowStatement::prepare(conn, std::string(task_queue::kTaskSelect) + " WHERE id = ?1");
//   auto rec = task_queue::task_from_row(records::Row(st->get()));         // after a step that gave a row
//   auto all = task_queue::tasks_from_rows(stmt);                          // steps to the end
//
// Required columns (every one but payload, dead_letter_reason, error_msg, completed_at) must hold a value
// of their type: a NULL, a missing column or another type fails the row with the reader's text
// ("Invalid column type Null at index: 3, name: status"). Only a writer outside the program can make
// such a row.
#include <string>
#include <string_view>
#include <vector>

#include "records/chat.h"
#include "records/row.h"
#include "util/result.h"

namespace zembra::task_queue {

// The select list of the task commands (created_at NULL read as the empty text), without WHERE/ORDER.
inline constexpr std::string_view kTaskSelect =
    "SELECT id, task_type, payload, status, priority, step_index, max_steps,\n"
    "                retry_count, dead_letter_reason, error_msg,\n"
    "                COALESCE(created_at, '') AS created_at,\n"
    "                completed_at\n"
    "         FROM task_queue";

// One row.
Result<records::TaskRecord> task_from_row(const records::Row& row);

// Every row of a stepped statement, in row order. A row that cannot be read is left out with a warning
// naming its id, so one foreign row never hides the queue; only a failed step fails the whole list.
Result<std::vector<records::TaskRecord>> tasks_from_rows(sqlite3_stmt* stmt);

// The JSON text of a record as the task commands reply with it (keys in declaration order).
inline std::string task_reply(const records::TaskRecord& task) { return serialize_task_record(task); }

}  // namespace zembra::task_queue
