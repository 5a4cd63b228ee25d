/*
 * Reads the whole sync journal into memory within given limits, and adds single entries to it. A
 * row is first read into StoredEntry, whose fields can all be absent, then checked and moved into
 * a JournalEntry, so that a NULL gives an error naming its column. created_at has its own reader
 * in ColumnKind, since SQLite may hold it as a number. One bad row or an exceeded limit fails the
 * whole read, and no partial list is returned.
 */
#include "sync/journal.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "db/row_statement.h"
#include "records/row.h"

namespace zembra::sync {
namespace {

// created_at as stored: text, or a number the column's affinity made of digits-only text.
struct StoredTime {
  std::optional<std::string> text;  // absent: NULL
};

struct StoredEntry {
  std::optional<std::string> id;  // absent: NULL
  std::optional<std::string> table_name;
  std::optional<std::string> row_id;
  std::optional<std::string> operation;
  std::optional<std::string> payload;
  StoredTime created_at;
};

constexpr auto row_description(std::type_identity<StoredEntry>) {
  using records::column;
  return records::row_mapping<StoredEntry>(
      records::RowMode::Strict, column("id", &StoredEntry::id), column("table_name", &StoredEntry::table_name),
      column("row_id", &StoredEntry::row_id), column("operation", &StoredEntry::operation),
      column("payload", &StoredEntry::payload), column("created_at", &StoredEntry::created_at));
}

}  // namespace
}  // namespace zembra::sync

namespace zembra::records {
template <>
struct ColumnKind<sync::StoredTime> {
  static Result<sync::StoredTime> read(const Row& r, Col c) {
    auto idx = r.locate(c);
    if (!idx) return std::unexpected(idx.error());
    // The type has to be asked for before sqlite3_column_text, as SQLite leaves it undefined once
    // a conversion has taken place.
    const int type = sqlite3_column_type(r.statement(), *idx);
    if (type == SQLITE_NULL) return sync::StoredTime{};
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      // SQLite converts the number, so a stored 1700000000 comes back as the text "1700000000".
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(r.statement(), *idx));
      // A null pointer becomes empty text, because std::string cannot be built from null;
      // read_journal counts empty text as present.
      return sync::StoredTime{p ? p : ""};
    }
    auto t = r.text(c);
    if (!t) return std::unexpected(t.error());
    return sync::StoredTime{std::move(*t)};
  }
};
}  // namespace zembra::records

namespace zembra::sync {

Result<std::vector<records::JournalEntry>> read_journal(db::Connection& conn, const JournalLimits& limits) {
  auto st = db::RowStatement::prepare(conn, "SELECT id, table_name, row_id, operation, payload, created_at FROM sync_journal");
  if (!st) return std::unexpected(st.error());
  std::vector<records::JournalEntry> out;
  std::uint64_t bytes = 0;
  auto read = records::for_each_row(st->get(), [&](const records::Row& row) -> Result<void> {
    // Tested before the row is read: with max_rows 2, two rows pass and a third fails.
    if (out.size() >= limits.max_rows)
      return fail(fmt::format("the journal holds more than {} entries", limits.max_rows));
    auto r = records::read_row<StoredEntry>(row);
    if (!r) return std::unexpected(r.error());
    const std::size_t n = out.size() + 1;
    // These point into r, so its values may be moved out only after the checks. payload is not
    // listed because it may be NULL.
    const std::pair<const char*, const std::optional<std::string>*> required[] = {
        {"id", &r->id}, {"table_name", &r->table_name}, {"row_id", &r->row_id}, {"operation", &r->operation},
        {"created_at", &r->created_at.text}};
    for (const auto& [name, value] : required)
      if (!*value) return fail(fmt::format("row {} of sync_journal has no {}", n, name));
    bytes += r->id->size() + r->table_name->size() + r->row_id->size() + r->operation->size() +
             (r->payload ? r->payload->size() : 0) + r->created_at.text->size();
    if (bytes > limits.max_bytes)
      return fail(fmt::format("the journal holds more than {} bytes of entries", limits.max_bytes));
    out.push_back({std::move(*r->id), std::move(*r->table_name), std::move(*r->row_id), std::move(*r->operation),
                   std::move(r->payload), std::move(*r->created_at.text)});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<bool> insert_journal_entry(db::Connection& conn, const records::JournalEntry& e) {
  // OR IGNORE skips a row that would break a UNIQUE constraint without raising an error; no row is
  // then inserted and the result is false.
  auto n = conn.execute(
      "INSERT OR IGNORE INTO sync_journal (id, table_name, row_id, operation, payload, synced, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, FALSE, ?6)",
      {e.id, e.table_name, e.row_id, e.operation, e.payload, e.created_at});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

}  // namespace zembra::sync
