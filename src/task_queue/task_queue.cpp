/*
 * Turns SQLite rows of the task table into TaskRecords. Small typed readers fetch one column each
 * by name, task_from_row chains them into a record, and tasks_from_rows runs that over a whole
 * statement. Errors travel as Result values: a bad column fails its record, the list logs and
 * drops that record, and a failed iteration is passed up to the caller.
 */
#include "task_queue/task_queue.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "platform/log.h"

namespace zembra::task_queue {
namespace {

constexpr std::string_view kLog = "task_queue";

// A required text column: NULL is refused like any other type that is not text.
Result<std::string> required_text(const records::Row& row, const char* name) {
  auto v = row.optional_text(name);
  if (!v) return std::unexpected(v.error());
  // The outer Result carries a read error and the inner optional carries NULL, so the two cases
  // are told apart in turn.
  if (!*v) {
    // The position is looked up for the message alone; -1 stands in if the name cannot be located.
    auto idx = row.locate(name);
    return fail(fmt::format("Invalid column type Null at index: {}, name: {}", idx ? *idx : -1, name));
  }
  return std::move(**v);
}

Result<std::int64_t> required_int(const records::Row& row, const char* name) {
  auto v = row.optional_i64(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) {
    auto idx = row.locate(name);
    return fail(fmt::format("Invalid column type Null at index: {}, name: {}", idx ? *idx : -1, name));
  }
  return **v;
}

// The id of a row as far as it can be shown in a warning, whatever it holds.
std::string shown_id(const records::Row& row) {
  auto idx = row.locate("id");
  if (!idx) return "?";
  // SQLite may convert the stored value to text in place, so this belongs after the typed reads of
  // the row. The pointer lasts until the next step, hence the copy into a string.
  const unsigned char* t = sqlite3_column_text(row.statement(), *idx);
  return t ? reinterpret_cast<const char*>(t) : "NULL";
}

}  // namespace

Result<records::TaskRecord> task_from_row(const records::Row& row) {
  records::TaskRecord t;
  // Holds the first failure. Once it is set, the three helpers below return at once, so a row with
  // both a NULL task_type and a NULL status reports task_type.
  Result<void> status;
  auto text = [&](const char* name, std::string& out) {
    if (!status) return;
    auto v = required_text(row, name);
    if (v) out = std::move(*v);
    else status = std::unexpected(v.error());
  };
  auto opt_text = [&](const char* name, std::optional<std::string>& out) {
    if (!status) return;
    auto v = row.optional_text(name);
    if (v) out = std::move(*v);
    else status = std::unexpected(v.error());
  };
  auto integer = [&](const char* name, std::int64_t& out) {
    if (!status) return;
    auto v = required_int(row, name);
    if (v) out = *v;
    else status = std::unexpected(v.error());
  };
  text("id", t.id);
  text("task_type", t.task_type);
  opt_text("payload", t.payload);
  text("status", t.status);
  integer("priority", t.priority);
  integer("step_index", t.step_index);
  integer("max_steps", t.max_steps);
  integer("retry_count", t.retry_count);
  opt_text("dead_letter_reason", t.dead_letter_reason);
  opt_text("error_msg", t.error_msg);
  text("created_at", t.created_at);
  opt_text("completed_at", t.completed_at);
  if (!status) return std::unexpected(status.error());
  return t;
}

Result<std::vector<records::TaskRecord>> tasks_from_rows(sqlite3_stmt* stmt) {
  std::vector<records::TaskRecord> out;
  auto r = records::for_each_row(stmt, [&](const records::Row& row) -> Result<void> {
    auto t = task_from_row(row);
    if (t) out.push_back(std::move(*t));
    else log::warn(kLog, "[task_queue] task {} left out of the list: {}", shown_id(row), t.error().message);
    // Success even for a dropped row, since an error here would count as a failure of the whole
    // iteration.
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zembra::task_queue
