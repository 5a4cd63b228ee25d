#pragma once
// An in-memory SQLite database for row-reader tests: run a script, prepare a query.
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zembra::test {

class MemoryDb {
 public:
  MemoryDb() { sqlite3_open(":memory:", &db_); }
  ~MemoryDb() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  MemoryDb(const MemoryDb&) = delete;
  MemoryDb& operator=(const MemoryDb&) = delete;

  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // A fresh prepared statement (the previous one is finalized).
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    return stmt_;
  }
  // Prepared and stepped onto its first row.
  sqlite3_stmt* row(const char* sql) {
    sqlite3_stmt* s = prepare(sql);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    return s;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace zembra::test
