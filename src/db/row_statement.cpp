/*
 * Wraps one SQLite statement from compile to finalize: prepare builds it on a borrowed connection,
 * bind_text fills its parameters, step advances it. It must be gone before that connection closes.
 */
#include "db/row_statement.h"

#include <sqlite3.h>

namespace zembra::db {
namespace {

Error db_error(sqlite3_stmt* st, sqlite3* db, int rc) {
  if (db == nullptr && st != nullptr) db = sqlite3_db_handle(st);
  return Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Result<RowStatement> RowStatement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    // Read before the finalize below, while the connection still holds the message of the failed
    // prepare.
    Error e = db_error(nullptr, conn.handle(), rc);
    sqlite3_finalize(st);
    return std::unexpected(e);
  }
  return RowStatement(st);
}

RowStatement::~RowStatement() { sqlite3_finalize(st_); }

Result<void> RowStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end right after this
  // call.
  const int rc = sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(db_error(st_, nullptr, rc));
  return {};
}

Result<bool> RowStatement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(st_, nullptr, rc));
}

}  // namespace zembra::db
