#pragma once
// One SQLite/SQLCipher connection and its prepared statements. SQL is written inline with numbered
// parameters (?1, ?2, ...); values are bound, never spliced into the text.
//
//   auto n = conn.execute("UPDATE config SET value = ?1 WHERE key = ?2", {value, key});   // Result<int>
//   auto v = conn.query_value("SELECT value FROM config WHERE key = ?1", {key});           // optional Value
//   auto rows = conn.query("SELECT id, content FROM document_chunks WHERE doc_id = ?1", {doc_id});
//   for (auto& r : *rows) { int64_t id = r[0].as_int(); std::string text = r[1].as_text(); }
//
// Hot loops prepare once and reuse:
//   auto st = conn.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
//   st->bind(1, x); st->bind(2, y); st->step(); st->reset();
//
// Errors carry SQLite's own message text (e.g. "no such table: foo").
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zembra::db {

using Blob = std::vector<std::uint8_t>;

// A SQL value: NULL, integer, real, text or blob.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::int64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions as SQLite would make them for the common cases: NULL gives 0 / "" / empty.
  std::int64_t as_int() const;
  double as_real() const;
  bool as_bool() const { return as_int() != 0; }
  std::string as_text() const;
  const Blob& as_blob() const;  // empty for non-blobs
  std::optional<std::string> as_optional_text() const;
  std::optional<std::int64_t> as_optional_int() const;

  const std::variant<std::monostate, std::int64_t, double, std::string, Blob>& raw() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using Row = std::vector<Value>;
using Params = std::initializer_list<Value>;

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // 1-based parameter index, as ?1 in the text.
  Result<void> bind(int index, const Value& v);
  Result<void> bind_all(Params params);
  // One step: true when a row is available, false when done.
  Result<bool> step();
  // Runs to completion.
  Result<void> run();
  void reset();  // ready to run again; bindings are cleared too

  int column_count() const;
  Value column(int i) const;  // 0-based
  std::int64_t column_int(int i) const;
  double column_real(int i) const;
  std::string column_text(int i) const;
  bool column_is_null(int i) const;
  Row row() const;
  // The prepared statement itself, for the record layer's row readers (records/row.h), which step it.
  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Connection {
 public:
  // Takes ownership of an open handle.
  explicit Connection(sqlite3* handle) : db_(handle) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a file read-write, creating it when missing (no key, no settings).
  static Result<Connection> open(const std::string& path);

  sqlite3* handle() const { return db_; }

  // A script of statements without parameters (semicolon separated).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // One statement with parameters; gives the number of changed rows.
  Result<int> execute(std::string_view sql, Params params = {});
  // All rows of a query.
  Result<std::vector<Row>> query(std::string_view sql, Params params = {});
  // The first row, or nothing.
  Result<std::optional<Row>> query_row(std::string_view sql, Params params = {});
  // The first column of the first row, or nothing when there is no row.
  Result<std::optional<Value>> query_value(std::string_view sql, Params params = {});

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string last_error() const;

  // Closes now (the destructor does it otherwise).
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// A transaction on one connection: rolled back when it goes out of scope without commit().
//   auto tx = db::Transaction::begin(*conn);          // Result<Transaction>
//   if (!tx) return fail(tx.error().message);
//   ... statements on *conn ...
//   if (auto r = tx->commit(); !r) return r;
class Transaction {
 public:
  // "BEGIN" (deferred) or, with `immediate`, "BEGIN IMMEDIATE" (takes the write lock at once).
  static Result<Transaction> begin(Connection& conn, bool immediate = false);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
};

}  // namespace zembra::db
