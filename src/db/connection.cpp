/*
 * Wraps SQLite's C interface in owning types that report failures as Result values carrying
 * SQLite's message. Connection owns the database handle and prepares Statements; execute, query
 * and query_row each prepare, bind, step and then drop the statement. Value carries data both
 * ways: bind picks the SQLite call from the type it holds, and column builds one from the type
 * SQLite reports. Transaction only borrows a Connection and sends BEGIN, COMMIT or ROLLBACK
 * through exec.
 */
#include "db/connection.h"

#include <sqlite3.h>

#include <cstdlib>

namespace zembra::db {

// ---------------------------------------------------------------- Value

std::int64_t Value::as_int() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // Drops the fraction, toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto p = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*p);
  // Reads the leading number and ignores the rest: "12abc" gives 12, "abc" gives 0.
  if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Value::as_real() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v_)) return std::strtod(p->c_str(), nullptr);
  return 0.0;
}

std::string Value::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) {
    char buf[64];
    // SQLite's own formatter is used for its "!" flag, which keeps a decimal point: 3.0 becomes
    // "3.0", not "3", so the text still reads as a real.
    sqlite3_snprintf(sizeof buf, buf, "%!.15g", *p);
    return buf;
  }
  if (auto p = std::get_if<Blob>(&v_)) return std::string(p->begin(), p->end());
  return {};
}

const Blob& Value::as_blob() const {
  // Static, so the returned reference stays valid when the value holds no blob.
  static const Blob kEmpty;
  if (auto p = std::get_if<Blob>(&v_)) return *p;
  return kEmpty;
}

std::optional<std::string> Value::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::optional<std::int64_t> Value::as_optional_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) {
  // The source must let go of the handle, or both destructors would finalize the same statement.
  o.db_ = nullptr;
  o.st_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.db_ = nullptr;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Result<void> Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  const auto& raw = v.raw();
  if (std::holds_alternative<std::monostate>(raw)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (auto p = std::get_if<std::int64_t>(&raw)) {
    rc = sqlite3_bind_int64(st_, index, *p);
  } else if (auto p = std::get_if<double>(&raw)) {
    rc = sqlite3_bind_double(st_, index, *p);
  } else if (auto p = std::get_if<std::string>(&raw)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v may be gone before step()
    // runs. The explicit length keeps text with embedded zero bytes whole.
    rc = sqlite3_bind_text64(st_, index, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto p = std::get_if<Blob>(&raw)) {
    rc = sqlite3_bind_blob64(st_, index, p->data(), p->size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Result<void> Statement::bind_all(Params params) {
  // SQLite numbers parameters from 1, so {a, b} fills ?1 and ?2.
  int i = 1;
  for (const Value& v : params) {
    if (auto r = bind(i++, v); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset because later calls on the connection may overwrite
  // SQLite's buffer.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(st_);
  return fail(msg);
}

Result<void> Statement::run() {
  // Rows produced on the way are discarded; the loop ends at the first step that reports done or
  // fails.
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset alone keeps the old bindings. Clearing them makes a parameter not bound again
  // NULL instead of a leftover from the previous run.
  sqlite3_clear_bindings(st_);
}

int Statement::column_count() const { return sqlite3_column_count(st_); }

Value Statement::column(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(st_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st_, i));
    case SQLITE_TEXT: {
      // The text pointer is fetched before the byte count, since fetching may convert the value
      // and change its length. The bytes are copied because the pointer lasts only until the next
      // step or conversion.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
      return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with n = 0, which gives an empty Blob, not
      // a NULL value.
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
      int n = sqlite3_column_bytes(st_, i);
      return Value(Blob(p, p + n));
    }
    default:
      return Value();
  }
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::column_real(int i) const { return sqlite3_column_double(st_, i); }
std::string Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // A NULL cell reads as an empty string here; column_is_null tells the two apart.
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}
bool Statement::column_is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

Row Statement::row() const {
  Row r;
  int n = column_count();
  r.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) r.push_back(column(i));
  return r;
}

// ---------------------------------------------------------------- Connection

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed first, otherwise overwriting db_ would leak it.
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_) {
    // The replication extension keeps prepared statements per connection; they would hold the closed
    // connection open. Without the extension the statement fails and nothing happens.
    sqlite3_exec(db_, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    // The v2 form accepts statements that are still unfinalized and delays the real close until
    // the last one is gone. Setting db_ to null makes a second close() do nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when SQLite could not allocate one.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return fail(msg);
  }
  sqlite3_extended_result_codes(h, 0);
  return Connection(h);
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not guarantee.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Compiles just the first statement in the text; anything after it is ignored, so scripts belong
  // in exec().
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return fail(sqlite3_errmsg(db_));
  }
  // Text with only blanks or comments compiles without error but yields no statement.
  if (st == nullptr) return fail("empty statement");
  return Statement(db_, st);
}

Result<int> Connection::execute(std::string_view sql, Params params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // This counter is set by INSERT, UPDATE and DELETE alone; after another kind of statement it
  // still shows the earlier count.
  return sqlite3_changes(db_);
}

Result<std::vector<Row>> Connection::query(std::string_view sql, Params params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  std::vector<Row> rows;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    rows.push_back(st->row());
  }
  return rows;
}

Result<std::optional<Row>> Connection::query_row(std::string_view sql, Params params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  // Steps once, so further rows are never fetched; the statement is finalized on return.
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Row>{};
  return std::optional<Row>{st->row()};
}

Result<std::optional<Value>> Connection::query_value(std::string_view sql, Params params) {
  auto row = query_row(sql, params);
  if (!row) return std::unexpected(row.error());
  // No row gives an empty optional, while a row whose first cell is NULL gives a Value for which
  // is_null() is true.
  if (!*row || (*row)->empty()) return std::optional<Value>{};
  return std::optional<Value>{std::move((**row)[0])};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "connection closed"; }

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  if (auto r = conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return std::unexpected(r.error());
  // The transaction keeps the address of conn, which must therefore stay in place and alive until
  // it is finished.
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already finished");
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open; rolling
    // back frees the connection for the next BEGIN. r already holds the COMMIT error.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // Some errors, such as a full disk, make SQLite roll back by itself. Autocommit is then on again
  // and a ROLLBACK would fail, so it is sent only while a transaction is open.
  if (sqlite3_get_autocommit(conn_->handle()) == 0) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace zembra::db
