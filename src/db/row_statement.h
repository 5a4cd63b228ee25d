#pragma once
// A prepared statement of one pooled connection whose rows are read with records::Row (records/row.h):
//
//   auto conn = pool.acquire();
//   auto st = db::RowStatement::prepare(**conn, "SELECT ... WHERE id = ?1");
//   st->bind_text(1, id);
//   auto list = records::read_rows<T>(st->get());       // or step it yourself
//
// Finalized when it goes; errors carry SQLite's own message text.
#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace zembra::db {

class RowStatement {
 public:
  static Result<RowStatement> prepare(Connection& conn, std::string_view sql);
  RowStatement(RowStatement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  RowStatement& operator=(RowStatement&&) = delete;
  RowStatement(const RowStatement&) = delete;
  ~RowStatement();

  Result<void> bind_text(int index, std::string_view text);
  // One step: true when a row is ready, false when done.
  Result<bool> step();
  sqlite3_stmt* get() const { return st_; }

 private:
  explicit RowStatement(sqlite3_stmt* st) : st_(st) {}
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace zembra::db
