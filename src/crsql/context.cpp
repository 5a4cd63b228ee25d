/*
 * Records local edits of marked SQLite tables as per-column version clocks, so that the changes
 * can be merged between devices. The triggers built here call after_insert, after_update and
 * after_delete, which turn a rowid into a packed identity and then write the clock rows through
 * record_create, record_delete or bump_clock, under the one version tx_version gives a
 * transaction. Table layouts come from load_table and stay cached in tables_ until the schema or a
 * marking changes; prepared statements stay in cache_. Cached state may outlive the data it was
 * read from, so a partial rollback has to be followed by forget_uncommitted and the end of a
 * transaction by end_transaction. Marking and altering a table run under savepoints, so that a
 * failure leaves neither half a layout nor half its clocks.
 */
#include "crsql/context.h"

#include <mutex>

#include <algorithm>

#include "crsql/extension.h"
#include "platform/log.h"
#include "util/hex.h"

namespace zembra::crsql {

// Doubles every embedded double quote, so a column named a"b becomes "a""b" and stays one
// identifier. Table and column names in the SQL built here pass through this, as names cannot be
// bound as parameters.
std::string quote_id(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Makes a string literal for SQL that cannot take parameters, such as trigger bodies and batches
// run by exec: it's becomes 'it''s'.
std::string quote_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Follows SQLite's rules for a declared type, where the order of the tests decides: FLOATING POINT
// is integer, since POINT contains INT, and an empty type is blob. The search is case sensitive,
// so the type has to be in upper case, as load_table reads it.
Affinity affinity_of(const std::string& t) {
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  if (has("INT")) return Affinity::kInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::kText;
  if (has("BLOB") || t.empty()) return Affinity::kBlob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::kReal;
  return Affinity::kNumeric;
}

// Gives nothing on overflow in either direction, so that a version or causal length at the end of
// its range turns into a refused write rather than a wrapped number.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The group holds positions in `replicated`, not positions in the table, so `column` has to be an
// index of the same kind.
bool Table::in_group(int column) const { return std::find(group.begin(), group.end(), column) != group.end(); }

namespace {
struct RowGroupRegistry {
  std::mutex mu;
  std::map<std::string, std::pair<std::vector<std::string>, RowRule>> groups;
};
// One registry for the process, made at first use; every Context reads it, so access goes through
// its mutex.
RowGroupRegistry& row_groups() {
  static RowGroupRegistry r;
  return r;
}
}  // namespace

// Replaces an earlier rule for the same table name. A rule is copied into a Table only by
// load_table, so a layout already cached keeps the one it was loaded with until it is loaded
// again.
void set_row_rule(const std::string& table, std::vector<std::string> columns, RowRule rule) {
  auto& r = row_groups();
  std::lock_guard lock(r.mu);
  r.groups[table] = {std::move(columns), std::move(rule)};
}

bool Table::is_replicated(const std::string& c) const { return replicated_index(c) >= 0; }

// The position returned also indexes replicated_columns, sql.write_column and sql.read_column,
// which are built in the same order. -1 covers identity columns, the local key and unknown names
// alike.
int Table::replicated_index(const std::string& c) const {
  for (std::size_t i = 0; i < replicated.size(); ++i)
    if (replicated[i] == c) return static_cast<int>(i);
  return -1;
}

// Builds the SQL once per loaded table, so that later calls pass the same string objects to stmt()
// and hit its fast path. It reads identity, columns, replicated and local_key, which must be final
// by then.
void Table::set_statements() {
  // The clock row with cid '-1' holds the causal length of the row as a whole; kSentinel has to
  // agree with this literal. The left join keeps a key without such a row, whose length then reads
  // as NULL.
  sql.key_of = "SELECT p.key, p.rid, c.col_version FROM " + pks + " p LEFT JOIN " + clock +
               " c ON c.key = p.key AND c.cid = '-1' WHERE p.pk = ?1";
  sql.key_and_clock = "SELECT p.key, p.rid, s.col_version, c.col_version, c.site FROM " + pks + " p LEFT JOIN " +
                      clock + " s ON s.key = p.key AND s.cid = '-1' LEFT JOIN " + clock +
                      " c ON c.key = p.key AND c.cid = ?2 WHERE p.pk = ?1";
  // A NULL rid means that the identity is known but has no row in the table now, as after a
  // deletion.
  sql.add_key = "INSERT INTO " + pks + " (pk, rid) VALUES (?1, ?2)";
  sql.set_rid = "UPDATE " + pks + " SET rid = ?2 WHERE key = ?1";
  // Sets the clock to exactly the given values, even lower ones; whether they should win is for
  // the caller to settle first.
  sql.write_clock = "INSERT INTO " + clock +
                    " (key, cid, col_version, db_version, site, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                    "ON CONFLICT (key, cid) DO UPDATE SET col_version = excluded.col_version, "
                    "db_version = excluded.db_version, site = excluded.site, seq = excluded.seq";
  // A column without a clock starts at 1 and one at 4 goes to 5, with site 0 for this device. At
  // the largest 64-bit value the WHERE turns the update into no change at all, which the
  // bump_clock function below detects by the count of changed rows.
  sql.bump_clock = "INSERT INTO " + clock +
                   " (key, cid, col_version, db_version, site, seq) VALUES (?1, ?2, 1, ?3, 0, ?4) "
                   "ON CONFLICT (key, cid) DO UPDATE SET col_version = col_version + 1, "
                   "db_version = excluded.db_version, site = 0, seq = excluded.seq "
                   "WHERE col_version < 9223372036854775807";
  sql.causal_length = "SELECT col_version FROM " + clock + " WHERE key = ?1 AND cid = '-1'";
  sql.column_clock = "SELECT col_version, site FROM " + clock + " WHERE key = ?1 AND cid = ?2";
  // Spares the '-1' row: it is what remains of a deleted row, and the deletion is sent from it.
  sql.drop_clocks = "DELETE FROM " + clock + " WHERE key = ?1 AND cid <> '-1'";
  sql.by_rid = "SELECT key, pk FROM " + pks + " WHERE rid = ?1";
  // Parameters are numbered from 1 in the order of `identity`: with columns a and b the condition
  // is "a" = ?1 AND "b" = ?2.
  sql.find_row = "SELECT rowid FROM " + quoted + " WHERE ";
  for (std::size_t i = 0; i < identity.size(); ++i)
    sql.find_row += (i ? " AND " : "") + quote_id(identity[i]) + " = ?" + std::to_string(i + 1);
  // A row created by a merge: identity from pk, every other column its default or, for NOT NULL
  // without one, the empty value of its declared type (it has no clock, so its own change wins later).
  std::string cols, vals;
  // Counts the bound parameters, which are the identity columns only; the columns added after them
  // get literals. Identity a and b plus a NOT NULL text column c give ("a", "b", "c") VALUES (?1,
  // ?2, '').
  int n = 0;
  for (const auto& c : identity) {
    cols += (n ? ", " : "") + quote_id(c);
    vals += (n ? ", ?" : "?") + std::to_string(n + 1);
    ++n;
  }
  for (const auto& c : columns) {
    // Columns that may be NULL or have a default are left for SQLite to fill. Identity columns are
    // not replicated ones, so none is named twice.
    if (!c.not_null || c.has_default || c.name == local_key || !is_replicated(c.name)) continue;
    const std::string& ty = c.type;
    // The tests come in the same order as in affinity_of, so that the value suits the column's
    // affinity: VARCHAR(20) takes an empty text, DOUBLE takes 0.0, and DECIMAL falls through to 0.
    const char* empty = ty.find("INT") != std::string::npos ? "0"
                        : (ty.find("CHAR") != std::string::npos || ty.find("CLOB") != std::string::npos ||
                           ty.find("TEXT") != std::string::npos)
                            ? "''"
                        : ty.find("BLOB") != std::string::npos || ty.empty() ? "x''"
                        : (ty.find("REAL") != std::string::npos || ty.find("FLOA") != std::string::npos ||
                           ty.find("DOUB") != std::string::npos)
                            ? "0.0"
                            : "0";
    cols += ", " + quote_id(c.name);
    vals += std::string(", ") + empty;
  }
  sql.insert_row = "INSERT INTO " + quoted + " (" + cols + ") VALUES (" + vals + ")";
  sql.delete_row = "DELETE FROM " + quoted + " WHERE rowid = ?1";
  // Emptied first, because the loop appends and position i must stay the statement for
  // replicated[i].
  sql.write_column.clear();
  sql.read_column.clear();
  for (const auto& c : replicated) {
    sql.write_column.push_back("UPDATE " + quoted + " SET " + quote_id(c) + " = ?1 WHERE rowid = ?2");
    sql.read_column.push_back("SELECT " + quote_id(c) + " FROM " + quoted + " WHERE rowid = ?1");
  }
}

// A borrowed statement goes back to its cached state: the reset ends its read, which could
// otherwise hold a transaction or lock open, and clearing the bindings keeps old values from
// reaching the next user. One prepared because the cached one was busy is destroyed instead.
Stmt::~Stmt() {
  if (st_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(st_);
  } else {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

namespace {

// The text is fetched before its length, since fetching may convert the value and so change the
// byte count. Using the length keeps embedded zero bytes; SQL NULL comes back as an empty string.
std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// NULL and a blob of zero length both come back empty, so a caller that must tell them apart has
// to look at the column type.
Bytes column_blob(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
  return p ? Bytes(p, p + sqlite3_column_bytes(st, i)) : Bytes{};
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the argument may go away before the
// statement is stepped.
void bind_blob(sqlite3_stmt* st, int i, const Bytes& b) {
  sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void bind_opt(sqlite3_stmt* st, int i, std::optional<std::int64_t> v) {
  if (v) sqlite3_bind_int64(st, i, *v);
  else sqlite3_bind_null(st, i);
}

// Takes a row as success too, for statements where it does not matter whether a row came back.
bool done(int rc) { return rc == SQLITE_DONE || rc == SQLITE_ROW; }

}  // namespace

// ---------------------------------------------------------------- statements

Stmt Context::stmt(const std::string& sql) {
  // A small table in front of cache_, indexed by the address of the string object. An address can
  // be used again by another string, so the text is compared as well before an entry is taken.
  // Entries point into cache_, so whoever erases from it must clear recent_ too.
  Recent& recent = recent_[(reinterpret_cast<std::uintptr_t>(&sql) >> 4) % recent_.size()];
  std::pair<const std::string, sqlite3_stmt*>* entry = nullptr;
  if (recent.text == &sql && recent.entry->first == sql) {
    entry = recent.entry;
  } else if (auto it = cache_.find(sql); it != cache_.end()) {
    entry = &*it;
    recent = Recent{&sql, entry};
  }
  if (entry) {
    // A statement still being stepped further up the call stack cannot be shared, since a reset
    // would end the outer loop. Nested use of the same SQL, as in the recursion of rekey_children,
    // gets a private statement that its Stmt finalizes.
    if (!sqlite3_stmt_busy(entry->second)) return Stmt(entry->second, false);
    sqlite3_stmt* fresh = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &fresh, nullptr) != SQLITE_OK) return {};
    return Stmt(fresh, true);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return {};
  }
  // Only statements that were prepared enter the cache, so SQL that fails now, for instance
  // because its table does not exist yet, is tried again at the next call.
  recent = Recent{&sql, &*cache_.emplace(sql, st).first};
  return Stmt(st, false);
}

// Takes the statement out of the cache for as long as the HeldStmt lives, so stmt() cannot hand it
// to anyone else meanwhile. A later stmt() with the same text prepares another one.
HeldStmt Context::hold(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    sqlite3_stmt* st = it->second;
    // Any slot may point at the entry about to be erased, since slots go by string address and not
    // by text; all are cleared.
    recent_.fill(Recent{});
    cache_.erase(it);
    return HeldStmt(this, sql, st, generation_);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return {};
  }
  return HeldStmt(this, sql, st, generation_);
}

// The other half of hold(). The statement is finalized rather than cached if finalize() ran since
// it was taken, or if the same text has been cached again in the meantime, as the cache keeps one
// statement per text.
void Context::give_back(std::string sql, sqlite3_stmt* st, std::uint64_t generation) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (generation != generation_ || cache_.count(sql)) {
    sqlite3_finalize(st);
    return;
  }
  cache_.emplace(std::move(sql), st);
}

// Gives back what this object held before it takes the other's statement. The source is left with
// a null st_, so its own release does nothing and the statement is returned once.
HeldStmt& HeldStmt::operator=(HeldStmt&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = o.ctx_;
    sql_ = std::move(o.sql_);
    st_ = o.st_;
    generation_ = o.generation_;
    o.st_ = nullptr;
  }
  return *this;
}

void HeldStmt::release() {
  if (st_ == nullptr) return;
  ctx_->give_back(std::move(sql_), st_, generation_);
  st_ = nullptr;
}

// Drops every cached statement and everything learned from the database. The generation rises
// before merged_row is reset, so a statement given back from here on is finalized and does not
// enter the emptied cache.
void Context::finalize() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  recent_.fill(Recent{});
  cache_.clear();
  ++generation_;
  merged_row.reset();
  tables_.clear();
  retired_.clear();
  parents_.reset();
  // A negative version means none was read yet, so the next check_schema stores what it finds and
  // retires nothing.
  schema_version_ = -1;
  pending_layout_ok_ = false;
  pending_.reset();
  sites_.clear();
  ordinals_.clear();
  own_site_.clear();
}

// For a rollback inside a transaction that may go on: whatever was read or written since could be
// gone, including site ordinals and this device's own id. tx_version_ and tx_seq_ stay, so later
// writes carry on under the same version.
void Context::forget_uncommitted() {
  merged_row.reset();
  sites_.clear();
  ordinals_.clear();
  own_site_.clear();
  tx_clock_ = 0;
  pending_layout_ok_ = false;
  pending_.reset();
  swept = false;
  schema_checked = false;
}

// Zeroing tx_version_ makes the next write work out a new version from the database. Retired
// tables are freed only here or in finalize(), so a raw Table pointer from table() must not be
// kept past the end of the transaction.
void Context::end_transaction(bool committed) {
  tx_version_ = 0, tx_seq_ = 0, tx_clock_ = 0;
  merged_row.reset();
  pending_.reset();
  swept = false;
  schema_checked = false;
  retired_.clear();
  // Reported only after a commit, since a rollback brings the dropped rows back.
  if (committed)
    for (const auto& [site, d] : dropped_)
      log::warn("crsql", "[crsql] dropped the {} oldest pending changes of site {}: over the cap of {} rows / {} bytes",
                d.count, util::to_hex(site), d.max_rows, d.max_bytes);
  dropped_.clear();
}

bool Context::in_write_transaction() const { return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE; }

// Moves the layouts aside instead of destroying them, because callers up the stack may still hold
// pointers from table(). What was derived from them, parents_ and merged_row, goes at once.
void Context::retire_tables() {
  for (auto& [name, t] : tables_) retired_.push_back(std::move(t));
  tables_.clear();
  parents_.reset();
  merged_row.reset();
}

// SQLite changes schema_version with every change to the schema, so a different number means
// cached layouts may no longer fit. If the number cannot be read, the cached layouts stay.
void Context::check_schema() {
  Stmt s = stmt("PRAGMA schema_version");
  if (!s || s.step() != SQLITE_ROW) return;
  const std::int64_t v = sqlite3_column_int64(s.get(), 0);
  if (v == schema_version_) return;
  if (schema_version_ >= 0) retire_tables();
  schema_version_ = v;
}

// Collects, at first use, the names of the tables that marked tables refer to, so a row insert
// costs one lookup and not a walk over all layouts. retire_tables and mark drop the set.
bool Context::has_children(const Table& t) {
  if (!parents_) {
    std::set<std::string> parents;
    for (const auto& name : marked_tables())
      if (const Table* child = table(name))
        for (const auto& [col, to] : child->parent) parents.insert(to);
    parents_ = std::move(parents);
  }
  return parents_->count(t.name) != 0;
}

// Runs one or more statements and gives the error text, or nothing on success. SQLite stops at the
// first that fails, and those before it stay done unless a savepoint around the call takes them
// back.
std::optional<std::string> Context::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
  std::string e = msg ? msg : err();
  sqlite3_free(msg);
  return e;
}

// ---------------------------------------------------------------- meta, sites, clock

bool Context::ensure_meta(std::string& error) {
  // Statements that may run on every open: each one is skipped if its table or index exists. A new
  // crsql_pending gets seq, bytes and ready here; an older one gets them from the ALTER below.
  static const char* kSql =
      "CREATE TABLE IF NOT EXISTS crsql_meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS crsql_sites (ordinal INTEGER PRIMARY KEY, site_id BLOB NOT NULL UNIQUE);"
      "CREATE TABLE IF NOT EXISTS crsql_marked (name TEXT PRIMARY KEY) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS crsql_pending (id INTEGER PRIMARY KEY, parent_tbl TEXT NOT NULL, "
      "parent_pk BLOB NOT NULL, tbl TEXT NOT NULL, pk BLOB NOT NULL, cid TEXT NOT NULL, val, "
      "col_version INTEGER NOT NULL, db_version INTEGER NOT NULL, site_id BLOB NOT NULL, cl INTEGER NOT NULL, "
      "seq INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, ready INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS crsql_pending_parent ON crsql_pending (parent_tbl, parent_pk);";
  {
    // The usual case ends here with one lookup. In a new file crsql_meta does not exist, the
    // statement cannot be prepared, and the set-up goes on. The block ends the read before the
    // schema changes.
    Stmt probe = stmt("SELECT 1 FROM crsql_meta WHERE key = 'pending_layout' AND value = 2");
    if (probe && probe.step() == SQLITE_ROW) return true;
  }
  if (auto e = exec(kSql)) {
    error = *e;
    return false;
  }
  // crsql_pending of a file from before: one change per cell (the one that would win the merge), its size,
  // whether its parent was made here since, and the totals per site kept by triggers.
  static const char* kUpgrade =
      "DELETE FROM crsql_pending WHERE id NOT IN (SELECT id FROM (SELECT id, row_number() OVER "
      "(PARTITION BY tbl, pk, cid ORDER BY cl DESC, col_version DESC, id DESC) AS n FROM crsql_pending) WHERE n = 1);"
      "UPDATE crsql_pending SET bytes = 64 + length(parent_tbl) + length(parent_pk) + length(tbl) + length(pk) + "
      "length(cid) + coalesce(length(CAST(val AS BLOB)), 0);"
      "CREATE UNIQUE INDEX IF NOT EXISTS crsql_pending_change ON crsql_pending (tbl, pk, cid);"
      "CREATE INDEX IF NOT EXISTS crsql_pending_site ON crsql_pending (site_id, id);"
      "CREATE INDEX IF NOT EXISTS crsql_pending_ready ON crsql_pending (parent_tbl, parent_pk) WHERE ready <> 0;"
      "CREATE TABLE IF NOT EXISTS crsql_pending_totals (site_id BLOB PRIMARY KEY, n INTEGER NOT NULL, "
      "bytes INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TRIGGER IF NOT EXISTS crsql_pending_ai AFTER INSERT ON crsql_pending BEGIN "
      "INSERT INTO crsql_pending_totals (site_id, n, bytes) VALUES (NEW.site_id, 1, NEW.bytes) "
      "ON CONFLICT (site_id) DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes; END;"
      "CREATE TRIGGER IF NOT EXISTS crsql_pending_ad AFTER DELETE ON crsql_pending BEGIN "
      "UPDATE crsql_pending_totals SET n = n - 1, bytes = bytes - OLD.bytes WHERE site_id = OLD.site_id; "
      "DELETE FROM crsql_pending_totals WHERE site_id = OLD.site_id AND n <= 0; END;"
      "DELETE FROM crsql_pending_totals;"
      "INSERT INTO crsql_pending_totals (site_id, n, bytes) SELECT site_id, count(*), sum(bytes) FROM crsql_pending "
      "GROUP BY site_id;"
      "INSERT OR REPLACE INTO crsql_meta (key, value) VALUES ('pending_layout', 2);";
  bool altered = false;
  {
    // The presence of `ready` stands for all three added columns, which are added together.
    Stmt s = stmt("SELECT 1 FROM pragma_table_info('crsql_pending') WHERE name = 'ready'");
    if (!s) {
      error = err();
      return false;
    }
    altered = s.step() == SQLITE_ROW;
  }
  // Under a savepoint of its own, unless a write statement is running (a merge, a trigger): that
  // statement's own rollback then takes back a half-done upgrade.
  const bool savepoint = !exec("SAVEPOINT crsql_layout");
  auto e = altered ? std::nullopt
                   : exec("ALTER TABLE crsql_pending ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;"
                          "ALTER TABLE crsql_pending ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;"
                          "ALTER TABLE crsql_pending ADD COLUMN ready INTEGER NOT NULL DEFAULT 0;");
  if (!e) e = exec(kUpgrade);
  if (e) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it.
    if (savepoint) (void)exec("ROLLBACK TO crsql_layout; RELEASE crsql_layout");
    error = *e;
    return false;
  }
  if (savepoint)
    if (auto r = exec("RELEASE crsql_layout")) {
      error = *r;
      return false;
    }
  return true;
}

// Remembers only success, so a failure is tried again at the next call; forget_uncommitted clears
// it, as a rollback may have undone the set-up.
bool Context::pending_layout(std::string& error) {
  if (pending_layout_ok_) return true;
  pending_layout_ok_ = ensure_meta(error);
  return pending_layout_ok_;
}

// Three outcomes: yes, no, or a failure to ask. The kept answer is dropped by end_transaction,
// forget_uncommitted and finalize.
Out<bool> Context::has_pending() {
  if (pending_) return *pending_;
  std::string error;
  if (!pending_layout(error)) return Failure{error};
  Stmt s = stmt("SELECT EXISTS (SELECT 1 FROM crsql_pending)");
  if (!s || s.step() != SQLITE_ROW) return Failure{err()};
  const bool any = sqlite3_column_int(s.get(), 0) != 0;
  // Kept while this write transaction lasts: no other connection writes meanwhile.
  if (in_write_transaction()) pending_ = any;
  return any;
}

// Returns this device's id, making one of 16 random bytes if the database has none. An empty
// result means failure, with the cause in `error`. The first read comes before ensure_meta, so a
// database that has an id is not written to.
Bytes Context::site_id(std::string& error) {
  if (!own_site_.empty()) return own_site_;
  {
    Stmt read = stmt("SELECT value FROM crsql_meta WHERE key = 'site_id'");
    if (read && read.step() == SQLITE_ROW) own_site_ = column_blob(read.get(), 0);
  }
  if (!own_site_.empty()) return own_site_;
  if (!ensure_meta(error)) return {};
  // OR IGNORE keeps an id that is already there, and the value is then read back from the table,
  // so what is returned is what is stored and not merely what was generated.
  Stmt make = stmt("INSERT OR IGNORE INTO crsql_meta (key, value) VALUES ('site_id', randomblob(16))");
  if (!make || !done(make.step())) {
    error = err();
    return {};
  }
  Stmt read = stmt("SELECT value FROM crsql_meta WHERE key = 'site_id'");
  if (read && read.step() == SQLITE_ROW) own_site_ = column_blob(read.get(), 0);
  if (own_site_.empty()) error = "crsql: the site id could not be read";
  return own_site_;
}

// A copy of what site_bytes finds, for callers that keep the id longer than the cache might.
Out<Bytes> Context::site_of(std::int64_t ordinal) {
  std::string error;
  const Bytes* b = site_bytes(ordinal, error);
  if (!b) return Failure{error};
  return *b;
}

// The pointer leads into own_site_ or sites_ and holds until forget_uncommitted or finalize
// empties them. Ordinal 0 is this device and has no row in crsql_sites.
const Bytes* Context::site_bytes(std::int64_t ordinal, std::string& error) {
  if (ordinal == 0) {
    if (own_site_.empty()) site_id(error);
    return own_site_.empty() ? nullptr : &own_site_;
  }
  if (auto it = sites_.find(ordinal); it != sites_.end()) return &it->second;
  Stmt s = stmt("SELECT site_id FROM crsql_sites WHERE ordinal = ?1");
  if (!s) {
    error = err();
    return nullptr;
  }
  sqlite3_bind_int64(s.get(), 1, ordinal);
  if (s.step() != SQLITE_ROW) {
    error = "crsql: unknown site ordinal";
    return nullptr;
  }
  return &(sites_[ordinal] = column_blob(s.get(), 0));
}

// Finds the number that stands for a site in the clock rows, and adds the site if it is new. The
// own id is compared first, since it must give 0 and not get a row.
Out<std::int64_t> Context::ordinal_of(const Bytes& site) {
  std::string error;
  if (own_site_.empty()) site_id(error);
  if (own_site_.empty()) return Failure{error};
  if (site == own_site_) return std::int64_t{0};
  // Sites are numbered once and never renumbered; a rollback that could take a number back empties this
  // map (forget_uncommitted).
  if (auto it = ordinals_.find(site); it != ordinals_.end()) return it->second;
  std::int64_t ord = 0;
  {
    Stmt s = stmt("SELECT ordinal FROM crsql_sites WHERE site_id = ?1");
    if (!s) return Failure{err()};
    bind_blob(s.get(), 1, site);
    if (s.step() == SQLITE_ROW) ord = sqlite3_column_int64(s.get(), 0);
  }
  // 0 serves as "not found", because SQLite numbers the rows of crsql_sites from 1.
  if (ord == 0) {
    Stmt add = stmt("INSERT INTO crsql_sites (site_id) VALUES (?1) RETURNING ordinal");
    if (!add) return Failure{err()};
    bind_blob(add.get(), 1, site);
    if (add.step() != SQLITE_ROW) return Failure{err()};
    ord = sqlite3_column_int64(add.get(), 0);
    // Steps the insert to its end, so that the statement is complete before it is reset.
    while (add.step() == SQLITE_ROW) {
    }
  }
  ordinals_.emplace(site, ord);
  return ord;
}

// With 7 in crsql_meta and clock tables at 5 and 9 the result is 9. An empty clock table adds
// NULL, which max passes over, and a database without any version reads as 0.
std::int64_t Context::db_version() {
  // Read from the clock tables' version indexes (each a single step to its last entry), so a local edit
  // writes no clock of its own and a rolled-back write takes its version back with it.
  std::string sql = "SELECT max(v) FROM (SELECT value AS v FROM crsql_meta WHERE key = 'db_version'";
  for (const auto& name : marked_tables())
    sql += " UNION ALL SELECT max(db_version) FROM " + quote_id(name + "__crsql_clock");
  sql += ")";
  Stmt s = stmt(sql);
  if (!s || s.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(s.get(), 0);
}

// Only ever raises the stored version: the WHERE leaves an equal or higher one alone, and that
// also counts as success.
bool Context::advance_clock(std::int64_t version) {
  Stmt s = stmt(
      "INSERT INTO crsql_meta (key, value) VALUES ('db_version', ?1) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value WHERE value < excluded.value");
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, version);
  return s.step() == SQLITE_DONE;
}

// All changes of one transaction share a version, told apart by seq. If the database is at 41,
// this gives 42; a merge passing 50 stores 50 in crsql_meta and still gets 42, and the next
// transaction starts at 51.
Out<std::int64_t> Context::tx_version(std::int64_t at_least) {
  if (tx_version_ == 0) {
    // Checked: a clock at the top of the range (only a file written before incoming versions were
    // bounded can hold one) refuses the write rather than wrap.
    auto next = checked_add(db_version(), 1);
    if (!next) return Failure{"crsql: the clock of this database is at its limit; no change can be recorded"};
    tx_version_ = *next;
    tx_seq_ = 0;
  }
  // The clock passes a merged version beyond this transaction's: kept in crsql_meta, as no clock row
  // holds it. Written again after a rollback (forget_uncommitted), which may have taken it back.
  if (at_least > tx_version_ && at_least > tx_clock_) {
    // tx_clock_ remembers the highest version stored, so a merge of many rows writes crsql_meta
    // only when a higher one comes along.
    if (!advance_clock(at_least)) return Failure{err()};
    tx_clock_ = at_least;
  }
  return tx_version_;
}

// ---------------------------------------------------------------- schema

std::vector<std::string> Context::marked_tables() {
  // The names are copied out and the statement is released before the caller works on them, so
  // callers may load or change tables in their loops. A failure gives an empty or shortened list.
  std::vector<std::string> out;
  Stmt s = stmt("SELECT name FROM crsql_marked ORDER BY name");
  if (!s) return out;
  while (s.step() == SQLITE_ROW) out.push_back(column_text(s.get(), 0));
  return out;
}

Out<bool> Context::is_marked(const std::string& name) {
  Stmt s = stmt("SELECT 1 FROM crsql_marked WHERE name = ?1");
  if (!s) return Failure{err()};
  bind_text(s.get(), 1, name);
  const int rc = s.step();
  if (!done(rc)) return Failure{err()};
  return rc == SQLITE_ROW;
}

// The pointer belongs to tables_ and, after retire_tables, to retired_. Use table_ref to keep a
// layout beyond the transaction.
const Table* Context::table(const std::string& name, std::string* error) {
  if (auto it = tables_.find(name); it != tables_.end()) return it->second.get();
  return table_ref(name, error).get();
}

// Null with `error` untouched means the table is not marked or its mark could not be read; null
// with a message means that it is marked but its layout could not be loaded. begin_alter tells the
// two apart this way.
std::shared_ptr<const Table> Context::table_ref(const std::string& name, std::string* error) {
  if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  {
    auto marked = is_marked(name);
    if (!std::holds_alternative<bool>(marked) || !std::get<bool>(marked)) return nullptr;
  }
  auto loaded = load_table(name);
  if (auto* f = std::get_if<Failure>(&loaded)) {
    if (error) *error = f->message;
    return nullptr;
  }
  auto t = std::make_shared<Table>(std::move(std::get<Table>(loaded)));
  tables_[name] = t;
  return t;
}

// Works out from the schema how rows are told apart (identity), which columns have clocks
// (replicated) and which hold references to other marked tables (parent). It does not ask whether
// the table is marked, because mark() calls it beforehand.
Out<Table> Context::load_table(const std::string& name) {
  Table t;
  t.name = name;
  t.quoted = quote_id(name);
  t.pks = quote_id(name + "__crsql_pks");
  t.clock = quote_id(name + "__crsql_clock");
  std::vector<std::pair<int, std::string>> declared_key;
  {
    Stmt s = stmt(
        "SELECT name, upper(coalesce(type, '')), \"notnull\", dflt_value IS NOT NULL, pk "
        "FROM pragma_table_info(?1) ORDER BY cid");
    if (!s) return Failure{err()};
    bind_text(s.get(), 1, name);
    while (s.step() == SQLITE_ROW) {
      Column c{column_text(s.get(), 0), column_text(s.get(), 1), sqlite3_column_int(s.get(), 2) != 0,
               sqlite3_column_int(s.get(), 3) != 0};
      c.affinity = affinity_of(c.type);
      if (int pk = sqlite3_column_int(s.get(), 4); pk > 0) declared_key.emplace_back(pk, c.name);
      t.columns.push_back(std::move(c));
    }
  }
  if (t.columns.empty()) return Failure{"no such table: " + name};
  // Sorted by place in the key, not in the table: PRIMARY KEY (b, a) gives the identity b, a. The
  // order counts, because values are packed in it.
  std::sort(declared_key.begin(), declared_key.end());
  std::string local_key;
  // A single key column declared exactly INTEGER is SQLite's rowid alias, numbered by each device
  // for itself, so it cannot identify a row elsewhere. A key declared INT or TEXT does not count
  // as local.
  if (declared_key.size() == 1) {
    const auto& name_of_key = declared_key[0].second;
    auto col = std::find_if(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.name == name_of_key; });
    if (col != t.columns.end() && col->type == "INTEGER") local_key = name_of_key;
  }
  if (!declared_key.empty() && local_key.empty()) {
    for (auto& [n, c] : declared_key) t.identity.push_back(c);
  } else {
    // A local integer key (or none): the rows are told apart by a UNIQUE constraint, a declared one
    // first, then a unique index, by name.
    std::vector<std::string> indexes;
    {
      // Partial indexes are left out, since they say nothing about the rows outside their
      // condition.
      Stmt s = stmt(
          "SELECT name FROM pragma_index_list(?1) WHERE \"unique\" = 1 AND origin <> 'pk' AND partial = 0 "
          "ORDER BY origin = 'u' DESC, name");
      if (!s) return Failure{err()};
      bind_text(s.get(), 1, name);
      while (s.step() == SQLITE_ROW) indexes.push_back(column_text(s.get(), 0));
    }
    // Takes the first index made of plain columns only. An index part that is an expression has a
    // NULL name, and no identity can be read from it.
    for (const auto& index : indexes) {
      std::vector<std::string> cols;
      bool plain = true;
      Stmt s = stmt("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      if (!s) return Failure{err()};
      bind_text(s.get(), 1, index);
      while (s.step() == SQLITE_ROW) {
        if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) plain = false;
        else cols.push_back(column_text(s.get(), 0));
      }
      if (plain && !cols.empty()) {
        t.identity = std::move(cols);
        break;
      }
    }
    if (t.identity.empty())
      return Failure{"crsql_as_crr: table " + name +
                     " is keyed by a local integer and has no UNIQUE constraint that identifies its rows on "
                     "other devices"};
  }
  // Integer foreign keys to marked tables travel as the referenced row's identity.
  {
    Stmt s = stmt("SELECT \"from\", \"table\", \"to\", id FROM pragma_foreign_key_list(?1)");
    if (!s) return Failure{err()};
    bind_text(s.get(), 1, name);
    // A foreign key over several columns appears as several rows with one id. All rows are read
    // before any is judged, since the count for an id is complete only then.
    std::map<std::int64_t, int> columns_per_key;
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, bool>> keys;
    while (s.step() == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(s.get(), 3);
      ++columns_per_key[id];
      keys.emplace_back(column_text(s.get(), 0), column_text(s.get(), 1), column_text(s.get(), 2), id,
                        sqlite3_column_type(s.get(), 2) == SQLITE_NULL);
    }
    for (auto& [from, parent, to, id, implicit] : keys) {
      // Keys over several columns are passed over and travel as plain values. So does a reference
      // to the table itself, whose layout is still being built here and cannot be looked up.
      if (columns_per_key[id] != 1 || parent == name) continue;
      const Table* p = table(parent);
      const bool in_identity = std::find(t.identity.begin(), t.identity.end(), from) != t.identity.end();
      // A reference is translated only if it points at the parent's local integer key, named
      // outright or implied by leaving the column out. Loading the parent here may run load_table
      // within load_table.
      if (p && !p->local_key.empty() && (implicit || to == p->local_key)) t.parent[from] = parent;
      else if (in_identity && !p)
        return Failure{"crsql_as_crr: " + name + "." + from + " refers to " + parent +
                       ", which is not marked; mark it first"};
    }
  }
  t.local_key = local_key;
  // What is left after the local key and the identity travels column by column, each with its own
  // clock. Both lists are filled together, so one index serves for both.
  for (const auto& c : t.columns) {
    if (c.name == local_key) continue;
    if (std::find(t.identity.begin(), t.identity.end(), c.name) != t.identity.end()) continue;
    t.replicated.push_back(c.name);
    t.replicated_columns.push_back(c);
  }
  // Walks the identity in the outer loop, so identity_columns follows key order and not table
  // order.
  for (const auto& name_of_id : t.identity)
    for (const auto& c : t.columns)
      if (c.name == name_of_id) t.identity_columns.push_back(c);
  {
    auto& registry = row_groups();
    std::lock_guard lock(registry.mu);
    if (auto g = registry.groups.find(name); g != registry.groups.end()) {
      // Turns the registered names into positions in `replicated`. An identity column or a
      // translated reference in the group stops the load.
      for (const auto& c : g->second.first) {
        const int at = t.replicated_index(c);
        if (at < 0 || t.parent.count(c))
          return Failure{"crsql: " + name + "." + c + " cannot merge with its row's other columns (not a plain replicated column)"};
        t.group.push_back(at);
      }
      t.rule = g->second.second;
    }
  }
  t.set_statements();
  return t;
}

// ---------------------------------------------------------------- rows and clocks

Out<std::optional<Bytes>> Context::identity_of(const Table& t, const std::vector<Cell>& ids) {
  // Builds the key under which a row is known to other devices. In a child with note_id 7 and name
  // x, the 7 is replaced by the packed identity of the parent row with rowid 7, and both values
  // are packed in identity order.
  std::vector<Cell> values;
  for (std::size_t i = 0; i < t.identity.size() && i < ids.size(); ++i) {
    // SQLite lets several NULLs stand in a unique column, so a row with one in its identity cannot
    // be told apart; no identity is returned and the row stays local.
    if (ids[i].is_null()) return std::optional<Bytes>();
    auto p = t.parent.find(t.identity[i]);
    if (p == t.parent.end()) {
      values.push_back(ids[i]);
      continue;
    }
    const Table* parent = table(p->second);
    // Index 1 is the integer alternative of the cell. A reference that holds something else, or
    // one whose parent row has no record, leaves the child without an identity rather than raising
    // an error.
    if (!parent || ids[i].v.index() != 1) return std::optional<Bytes>();
    Stmt s = stmt(parent->sql.by_rid);
    if (!s) return Failure{err()};
    sqlite3_bind_int64(s.get(), 1, std::get<1>(ids[i].v));
    if (s.step() != SQLITE_ROW) return std::optional<Bytes>();
    values.push_back(Cell{column_blob(s.get(), 1)});
  }
  return std::optional<Bytes>(pack(values));
}

// Nothing comes back both for an identity never seen and for one whose row is gone; key_of keeps
// those two apart.
Out<std::optional<std::int64_t>> Context::local_rowid(const Table& t, const Bytes& pk) {
  auto k = key_of(t, pk);
  if (auto* f = std::get_if<Failure>(&k)) return *f;
  const auto& key = std::get<std::optional<Key>>(k);
  if (!key) return std::optional<std::int64_t>();
  return key->rid;
}

// An empty result means the identity has no record. A Key without rid means there is a record but
// no row, and cl is 0 if no causal length was stored, because SQLite reads NULL as 0.
Out<std::optional<Context::Key>> Context::key_of(const Table& t, const Bytes& pk) {
  Stmt s = stmt(t.sql.key_of);
  if (!s) return Failure{err()};
  bind_blob(s.get(), 1, pk);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<Key>();
  if (rc != SQLITE_ROW) return Failure{err()};
  Key k{sqlite3_column_int64(s.get(), 0), std::nullopt, sqlite3_column_int64(s.get(), 2)};
  if (sqlite3_column_type(s.get(), 1) != SQLITE_NULL) k.rid = sqlite3_column_int64(s.get(), 1);
  return std::optional<Key>(k);
}

// `pk` is UNIQUE and so is rid, so the caller must have looked with key_of first; a second record
// for either fails.
Out<std::int64_t> Context::add_key(const Table& t, const Bytes& pk, std::optional<std::int64_t> rid) {
  Stmt s = stmt(t.sql.add_key);
  if (!s) return Failure{err()};
  bind_blob(s.get(), 1, pk);
  bind_opt(s.get(), 2, rid);
  if (s.step() != SQLITE_DONE) return Failure{err()};
  // `key` is the rowid; the pks table has no triggers that could insert after it.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// Ties a record to a row or, given nothing, unties it while its clocks stay. A rid already used by
// another record is refused by the unique column, so the old tie has to be undone first.
bool Context::set_rid(const Table& t, std::int64_t key, std::optional<std::int64_t> rid) {
  Stmt s = stmt(t.sql.set_rid);
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, key);
  bind_opt(s.get(), 2, rid);
  return s.step() == SQLITE_DONE;
}

// 0 stands for a key without a causal length, and also for a failed read.
std::int64_t Context::causal_length(const Table& t, std::int64_t key) {
  Stmt s = stmt(t.sql.causal_length);
  if (!s) return 0;
  sqlite3_bind_int64(s.get(), 1, key);
  return s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

// Each call takes the next seq, so the order of calls is the order of the changes within a
// version.
bool Context::write_clock(const Table& t, std::int64_t key, const std::string& cid, std::int64_t col_version,
                          std::int64_t version, std::int64_t site) {
  Stmt s = stmt(t.sql.write_clock);
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, key);
  bind_text(s.get(), 2, cid);
  sqlite3_bind_int64(s.get(), 3, col_version);
  sqlite3_bind_int64(s.get(), 4, version);
  sqlite3_bind_int64(s.get(), 5, site);
  sqlite3_bind_int64(s.get(), 6, next_seq());
  return s.step() == SQLITE_DONE;
}

bool Context::drop_column_clocks(const Table& t, std::int64_t key) {
  Stmt s = stmt(t.sql.drop_clocks);
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, key);
  return s.step() == SQLITE_DONE;
}

namespace {
// A local edit of column `cid`: one version above what the clock holds (a clock at the top of the range
// is not raised: the edit is refused).
std::optional<std::string> bump_clock(Context& ctx, const Table& t, std::int64_t key, const std::string& cid,
                                      std::int64_t version) {
  Stmt s = ctx.stmt(t.sql.bump_clock);
  if (!s) return sqlite3_errmsg(ctx.db());
  sqlite3_bind_int64(s.get(), 1, key);
  sqlite3_bind_text(s.get(), 2, cid.data(), static_cast<int>(cid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 3, version);
  sqlite3_bind_int64(s.get(), 4, ctx.next_seq());
  if (s.step() != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
  // Has to follow the step directly, as the count belongs to the latest statement on the
  // connection. Zero means that the WHERE of the statement stopped the rise at the limit.
  if (sqlite3_changes(ctx.db()) == 0) return "crsql: the version of " + t.name + "." + cid + " is at its limit";
  return std::nullopt;
}

struct Current {
  std::int64_t key = 0;
  Bytes pk;
};

// Finds the recorded identity by rowid, that is, the one the row had before the present change.
// Triggers run after the change, so the table itself no longer shows it.
Out<std::optional<Current>> current_of(Context& ctx, const Table& t, std::int64_t rowid) {
  Stmt s = ctx.stmt(t.sql.by_rid);
  if (!s) return Failure{sqlite3_errmsg(ctx.db())};
  sqlite3_bind_int64(s.get(), 1, rowid);
  if (s.step() != SQLITE_ROW) return std::optional<Current>();
  return std::optional<Current>(Current{sqlite3_column_int64(s.get(), 0), column_blob(s.get(), 1)});
}
}  // namespace

// Records that a row exists, whether it is new, came back after a deletion or was put in place of
// a live one. An identity seen before keeps its key and its causal length, so devices that know
// the deletion see something newer.
std::optional<std::string> Context::record_create(const Table& t, const Bytes& pk, std::int64_t rowid) {
  merged_row.reset();
  auto k = key_of(t, pk);
  if (auto* f = std::get_if<Failure>(&k)) return f->message;
  std::int64_t key;
  std::int64_t cl = 0;
  if (auto& found = std::get<std::optional<Key>>(k)) {
    key = found->key;
    cl = found->cl;
    if (!set_rid(t, key, rowid)) return err();
  } else {
    auto added = add_key(t, pk, rowid);
    if (auto* f = std::get_if<Failure>(&added)) return f->message;
    key = std::get<std::int64_t>(added);
  }
  // Odd lengths mean present and even ones deleted, so the new one must be odd and higher: 0 gives
  // 1, 2 gives 3, and 1 gives 3. The last case arises when a row is replaced without a delete
  // trigger, as REPLACE does unless recursive triggers are on.
  const auto next = cl == 0 ? std::optional<std::int64_t>(1) : checked_add(cl, cl % 2 == 0 ? 1 : 2);
  if (!next) return "crsql: the causal length of a row of " + t.name + " is at its limit";
  auto v = tx_version();
  if (auto* f = std::get_if<Failure>(&v)) return f->message;
  const std::int64_t version = std::get<std::int64_t>(v);
  // The row's own clock is written before those of its columns and so has the lower seq: in seq
  // order the row comes into being before its values.
  if (!write_clock(t, key, kSentinel, *next, version, 0)) return err();
  for (const auto& c : t.replicated)
    if (auto e = bump_clock(*this, t, key, c, version)) return e;
  // Changes kept for children of this row are merged by the next merge (never inside this statement,
  // which is the user's own).
  if (has_children(t)) {
    auto any = has_pending();
    if (auto* f = std::get_if<Failure>(&any)) return f->message;
    if (std::get<bool>(any)) {
      Stmt s = stmt("UPDATE crsql_pending SET ready = 1 WHERE parent_tbl = ?1 AND parent_pk = ?2");
      if (!s) return err();
      bind_text(s.get(), 1, t.name);
      bind_blob(s.get(), 2, pk);
      if (s.step() != SQLITE_DONE) return err();
    }
  }
  return std::nullopt;
}

// Leaves a record without rid and column clocks, and an even causal length that tells other
// devices of the deletion.
std::optional<std::string> Context::record_delete(const Table& t, const Key& k) {
  merged_row.reset();
  // The version first: the clock is the newest of the clock rows, and the ones dropped here may be all
  // that hold it; taken after, it would repeat a version a peer may already have passed.
  auto v = tx_version();
  if (auto* f = std::get_if<Failure>(&v)) return f->message;
  if (!set_rid(t, k.key, std::nullopt) || !drop_column_clocks(t, k.key)) return err();
  const std::int64_t cl = causal_length(t, k.key);
  // Even means already deleted, or never given a length: there is nothing to send. A row at 3 goes
  // to 4.
  if (cl % 2 == 0) return std::nullopt;
  const auto next = checked_add(cl, 1);
  if (!next) return "crsql: the causal length of a row of " + t.name + " is at its limit";
  if (!write_clock(t, k.key, kSentinel, *next, std::get<std::int64_t>(v), 0)) return err();
  return std::nullopt;
}

std::optional<std::string> Context::after_insert(const Table& t, std::int64_t rowid, const std::vector<Cell>& ids) {
  // The merge sets the received clocks itself; a local version here would make the incoming change
  // look like this device's own.
  if (merging) return std::nullopt;
  merged_row.reset();
  auto pk = identity_of(t, ids);
  if (auto* f = std::get_if<Failure>(&pk)) return f->message;
  auto& id = std::get<std::optional<Bytes>>(pk);
  if (!id) return std::nullopt;  // an identity holding NULL: the row stays local
  return record_create(t, *id, rowid);
}

std::optional<std::string> Context::after_delete(const Table& t, std::int64_t rowid) {
  merged_row.reset();
  auto cur = current_of(*this, t, rowid);
  if (auto* f = std::get_if<Failure>(&cur)) return f->message;
  auto& c = std::get<std::optional<Current>>(cur);
  // A row without a record, such as one with NULL in its identity, is unknown elsewhere, so its
  // deletion is not recorded.
  if (!c) return std::nullopt;
  // Also while merging: a merged deletion of a parent cascades to its children here, and those deletions
  // are this device's to send (the device that deleted the parent may never have had these children).
  // For the merged row itself the merge then writes the received clock over this one.
  return record_delete(t, Key{c->key, rowid});
}

// Brings the record in line with the identity the row has now. With no record and an identity it
// starts recording, with a record and no identity it records a deletion, and with two that differ
// it does both.
std::optional<std::string> Context::resync_identity(const Table& t, std::int64_t rowid, const std::vector<Cell>& ids) {
  auto cur = current_of(*this, t, rowid);
  if (auto* f = std::get_if<Failure>(&cur)) return f->message;
  auto pk = identity_of(t, ids);
  if (auto* f = std::get_if<Failure>(&pk)) return f->message;
  auto& c = std::get<std::optional<Current>>(cur);
  auto& id = std::get<std::optional<Bytes>>(pk);
  if (c && id && c->pk == *id) return std::nullopt;
  if (!c && !id) return std::nullopt;
  // A new identity is another row to the other devices: the old one goes, the new one comes.
  if (c)
    if (auto e = record_delete(t, Key{c->key, rowid})) return e;
  if (id)
    if (auto e = record_create(t, *id, rowid)) return e;
  // Runs after the row has its new record, because the children's identities are built from it.
  return rekey_children(t, rowid);
}

// An identity that contains a reference changes with the parent's. Each affected child goes
// through resync_identity, which calls back here for its own children, so the change runs down all
// levels.
std::optional<std::string> Context::rekey_children(const Table& parent, std::int64_t rowid) {
  for (const auto& name : marked_tables()) {
    const Table* child = table(name);
    if (!child) continue;
    // References outside the identity are passed over, since the child's key does not contain
    // them.
    for (const auto& [col, to] : child->parent) {
      if (to != parent.name ||
          std::find(child->identity.begin(), child->identity.end(), col) == child->identity.end())
        continue;
      std::string sql = "SELECT rowid";
      for (const auto& c : child->identity) sql += ", " + quote_id(c);
      sql += " FROM " + child->quoted + " WHERE " + quote_id(col) + " = ?1";
      // Rows are gathered before any is changed, so the statement is released before the recursion
      // writes to the record tables.
      std::vector<std::pair<std::int64_t, std::vector<Cell>>> rows;
      {
        Stmt s = stmt(sql);
        if (!s) return err();
        sqlite3_bind_int64(s.get(), 1, rowid);
        while (s.step() == SQLITE_ROW) {
          std::vector<Cell> ids;
          for (int i = 1; i <= static_cast<int>(child->identity.size()); ++i)
            ids.push_back(Cell::of(sqlite3_column_value(s.get(), i)));
          rows.emplace_back(sqlite3_column_int64(s.get(), 0), std::move(ids));
        }
      }
      for (auto& [r, ids] : rows)
        if (auto e = resync_identity(*child, r, ids)) return e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Context::after_update(const Table& t, std::int64_t old_rowid, std::int64_t new_rowid,
                                                 const std::vector<Cell>& ids, const std::vector<bool>& changed) {
  // A merge writes its own clocks, so only the tie between record and row is kept up here, when a
  // merged change moves the row to another rowid.
  if (merging) {
    if (old_rowid == new_rowid) return std::nullopt;
    merged_row.reset();
    Stmt s = stmt("UPDATE " + t.pks + " SET rid = ?2 WHERE rid = ?1");
    if (!s) return err();
    sqlite3_bind_int64(s.get(), 1, old_rowid);
    sqlite3_bind_int64(s.get(), 2, new_rowid);
    return s.step() == SQLITE_DONE ? std::nullopt : std::optional<std::string>(err());
  }
  merged_row.reset();
  auto cur = current_of(*this, t, old_rowid);
  if (auto* f = std::get_if<Failure>(&cur)) return f->message;
  auto pk = identity_of(t, ids);
  if (auto* f = std::get_if<Failure>(&pk)) return f->message;
  auto& c = std::get<std::optional<Current>>(cur);
  auto& id = std::get<std::optional<Bytes>>(pk);
  // Done before the identities are compared, because resync_identity and later triggers look the
  // record up under the new rowid.
  if (c && old_rowid != new_rowid && !set_rid(t, c->key, new_rowid)) return err();
  // The identity changed, or there is a record or an identity but not both. Single columns need no
  // rise here, since record_create gives every replicated column a clock.
  if (!(c && id && c->pk == *id)) return resync_identity(t, new_rowid, ids);
  // An update that left all replicated values as they were takes no version and sends nothing.
  bool any = false;
  for (bool b : changed) any = any || b;
  if (!any) return std::nullopt;
  auto v = tx_version();
  if (auto* f = std::get_if<Failure>(&v)) return f->message;
  // changed[i] speaks of replicated[i], in the order trigger_ddl writes the comparisons.
  for (std::size_t i = 0; i < t.replicated.size() && i < changed.size(); ++i)
    if (changed[i])
      if (auto e = bump_clock(*this, t, c->key, t.replicated[i], std::get<std::int64_t>(v))) return e;
  return std::nullopt;
}

// ---------------------------------------------------------------- marking

namespace {
// The triggers that record a marked table's local edits.
std::string trigger_ddl(const Table& t) {
  // The order of arguments is a contract with the registered SQL functions: table name, rowids,
  // identity values, then one flag per replicated column. A changed set or order of columns
  // therefore needs new triggers, which commit_alter makes.
  std::string ids_new, changed;
  for (const auto& c : t.identity) ids_new += ", NEW." + quote_id(c);
  // IS NOT, unlike <>, gives 0 or 1 with NULL too: from NULL to 5 counts as a change, from NULL to
  // NULL does not.
  for (const auto& c : t.replicated) changed += ", OLD." + quote_id(c) + " IS NOT NEW." + quote_id(c);
  const std::string lit = quote_text(t.name);
  return "CREATE TRIGGER " + quote_id(t.name + "__crsql_ai") + " AFTER INSERT ON " + t.quoted +
         " BEGIN SELECT crsql_after_insert(" + lit + ", NEW.rowid" + ids_new + "); END;" +
         "CREATE TRIGGER " + quote_id(t.name + "__crsql_au") + " AFTER UPDATE ON " + t.quoted +
         " BEGIN SELECT crsql_after_update(" + lit + ", OLD.rowid, NEW.rowid" + ids_new + changed + "); END;" +
         "CREATE TRIGGER " + quote_id(t.name + "__crsql_ad") + " AFTER DELETE ON " + t.quoted +
         " BEGIN SELECT crsql_after_delete(" + lit + ", OLD.rowid); END;";
}

// IF EXISTS lets commit_alter call it again although begin_alter has already removed the triggers.
std::string drop_triggers(const std::string& name) {
  std::string out;
  for (const char* suffix : {"__crsql_ai", "__crsql_au", "__crsql_ad"})
    out += "DROP TRIGGER IF EXISTS " + quote_id(name + suffix) + ";";
  return out;
}

// Used to compare identities, so order matters: (a, b) and (b, a) differ. Quoting keeps a comma
// inside a name from looking like a separator.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + quote_id(n);
  return out;
}
}  // namespace

// Gives every row without a record the treatment of a fresh insert, in rowid order. Rows without a
// full identity are passed over by after_insert, and nothing is recorded while `merging` is set.
std::optional<std::string> Context::record_unrecorded(const Table& t) {
  std::string sql = "SELECT rowid";
  for (const auto& c : t.identity) sql += ", " + quote_id(c);
  // NULL rids of deleted rows must stay out of the list: NOT IN a list that holds NULL is never
  // true, and no row would be found.
  sql += " FROM " + t.quoted + " WHERE rowid NOT IN (SELECT rid FROM " + t.pks + " WHERE rid IS NOT NULL) ORDER BY rowid";
  std::vector<std::pair<std::int64_t, std::vector<Cell>>> rows;
  {
    Stmt s = stmt(sql);
    if (!s) return err();
    while (s.step() == SQLITE_ROW) {
      std::vector<Cell> ids;
      for (int i = 1; i <= static_cast<int>(t.identity.size()); ++i)
        ids.push_back(Cell::of(sqlite3_column_value(s.get(), i)));
      rows.emplace_back(sqlite3_column_int64(s.get(), 0), std::move(ids));
    }
  }
  for (auto& [rowid, ids] : rows)
    if (auto e = after_insert(t, rowid, ids)) return e;
  return std::nullopt;
}

// Starts replicating a table. The checks and the loading of the layout come before the savepoint,
// so a table that is refused gets no tables or triggers of its own. Marking a second time succeeds
// and does nothing.
std::optional<std::string> Context::mark(const std::string& name) {
  std::string error;
  if (!ensure_meta(error)) return error;
  {
    Stmt s = stmt("SELECT 1 FROM crsql_marked WHERE name = ?1");
    if (!s) return err();
    bind_text(s.get(), 1, name);
    if (s.step() == SQLITE_ROW) return std::nullopt;  // marked before: nothing changes
  }
  {
    Stmt s = stmt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!s) return err();
    bind_text(s.get(), 1, name);
    if (s.step() != SQLITE_ROW) return "no such table: " + name;
  }
  if (name.rfind("crsql_", 0) == 0 || name.rfind("sqlite_", 0) == 0 || name.find("__crsql_") != std::string::npos)
    return "crsql_as_crr: " + name + " belongs to the database itself and cannot be replicated";
  {
    // Records are tied to rows by rowid, which such a table does not have.
    Stmt s = stmt("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
    if (!s) return err();
    bind_text(s.get(), 1, name);
    if (s.step() == SQLITE_ROW && sqlite3_column_int(s.get(), 0) != 0)
      return "crsql_as_crr: " + name + " is a WITHOUT ROWID table, which cannot be replicated";
  }
  merged_row.reset();  // it may name a table about to be loaded again
  parents_.reset();
  auto loaded = load_table(name);
  if (auto* f = std::get_if<Failure>(&loaded)) return f->message;
  const Table& t = std::get<Table>(loaded);

  // The pks table maps a packed identity to a small integer key, which the clock rows use in place
  // of the blob. Many deleted rows can share a NULL rid, as UNIQUE allows. The index starts with
  // db_version, which lets db_version() find the maximum without a scan.
  const std::string ddl =
      "CREATE TABLE " + t.pks + " (key INTEGER PRIMARY KEY, pk BLOB NOT NULL UNIQUE, rid INTEGER UNIQUE);" +
      "CREATE TABLE " + t.clock +
      " (key INTEGER NOT NULL, cid TEXT NOT NULL, col_version INTEGER NOT NULL, db_version INTEGER NOT NULL, "
      "site INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (key, cid)) WITHOUT ROWID;" +
      "CREATE INDEX " + quote_id(name + "__crsql_clock_version") + " ON " + t.clock + " (db_version, seq, col_version, site);" +
      trigger_ddl(t) + "INSERT INTO crsql_marked (name) VALUES (" + quote_text(name) + ");";

  if (auto e = exec("SAVEPOINT crsql_as_crr")) return e;
  auto body = [&]() -> std::optional<std::string> {
    if (auto e = exec(ddl)) return e;
    // Put in place before the rows are recorded, since recording may look at all marked tables,
    // and this one is now among them.
    tables_[name] = std::make_shared<Table>(t);
    // Rows present before the marking get a clock at one new version, so they go out at the first push.
    return record_unrecorded(t);
  };
  if (auto e = body()) {
    // The cached layout must not outlive the tables it names, which the rollback removes.
    tables_.erase(name);
    (void)exec("ROLLBACK TO crsql_as_crr; RELEASE crsql_as_crr");
    return e;
  }
  if (auto e = exec("RELEASE crsql_as_crr")) {
    tables_.erase(name);
    return e;
  }
  return std::nullopt;
}

// An alteration of a marked table: its triggers go (so the table can take any ALTER), and come back for
// the new layout at the commit. The identity must stay what it was: rows travel under it.
std::optional<std::string> Context::begin_alter(const std::string& name) {
  auto marked = is_marked(name);
  if (auto* f = std::get_if<Failure>(&marked)) return f->message;
  if (!std::get<bool>(marked)) return "crsql_begin_alter: " + name + " is not marked";
  // The identity noted below must be the one of the present schema, so a layout made stale by an
  // outside change is dropped first.
  check_schema();
  std::string error;
  const Table* t = table(name, &error);
  if (!t) return error.empty() ? "crsql_begin_alter: " + name + " cannot be read" : error;
  // The note lives in the database, not in memory, so commit_alter finds it even from another
  // connection, and a rollback of the transaction removes it too.
  Stmt s = stmt("INSERT OR REPLACE INTO crsql_meta (key, value) VALUES (?1, ?2)");
  if (!s) return err();
  bind_text(s.get(), 1, "altering:" + name);
  bind_text(s.get(), 2, joined(t->identity));
  if (s.step() != SQLITE_DONE) return err();
  if (auto e = exec(drop_triggers(name))) return e;
  retire_tables();
  return std::nullopt;
}

// Puts the table back under recording in its new layout. A changed identity is refused unless
// `new_identity` is set, and then identify_again moves the existing records to it.
std::optional<std::string> Context::commit_alter(const std::string& name, bool new_identity) {
  std::string identity_before;
  {
    Stmt s = stmt("SELECT value FROM crsql_meta WHERE key = ?1");
    if (!s) return err();
    bind_text(s.get(), 1, "altering:" + name);
    if (s.step() != SQLITE_ROW) return "crsql_commit_alter: no alteration of " + name + " was begun";
    identity_before = column_text(s.get(), 0);
  }
  // The layout is read afresh, since one cached after begin_alter might show the table partway
  // through the change.
  retire_tables();
  auto loaded = load_table(name);
  if (auto* f = std::get_if<Failure>(&loaded)) return f->message;
  const Table& t = std::get<Table>(loaded);
  const bool reidentify = joined(t.identity) != identity_before;
  if (reidentify && !new_identity)
    return "crsql_commit_alter: the identity of " + name + " changed from (" + identity_before + ") to (" +
           joined(t.identity) + "); a marked table keeps the identity its rows travel under";
  // Clocks of columns the table no longer has would be offered as changes no device can merge.
  std::string kept = quote_text(kSentinel);
  // Begins with the sentinel, so the row's own clock survives the DELETE below, which removes
  // every cid not listed.
  for (const auto& c : t.replicated) kept += ", " + quote_text(c);
  if (auto e = exec("SAVEPOINT crsql_alter")) return e;
  auto body = [&]() -> std::optional<std::string> {
    if (auto e = exec(drop_triggers(name) + trigger_ddl(t) + "DELETE FROM " + t.clock + " WHERE cid NOT IN (" + kept +
                      "); DELETE FROM crsql_meta WHERE key = " + quote_text("altering:" + name) + ";"))
      return e;
    tables_[name] = std::make_shared<Table>(t);
    // Comes before the comparison of rows and records, so that those recorded below are checked
    // against records that already have the new identities.
    if (reidentify)
      if (auto e = identify_again(t)) return e;
    // Rows deleted and inserted while the triggers were gone.
    std::vector<std::pair<std::int64_t, std::int64_t>> gone;
    {
      // These rids point at rows that are no longer in the table. They are collected first,
      // because record_delete changes the table this query reads.
      Stmt s = stmt("SELECT key, rid FROM " + t.pks + " WHERE rid IS NOT NULL AND rid NOT IN (SELECT rowid FROM " +
                    t.quoted + ")");
      if (!s) return err();
      while (s.step() == SQLITE_ROW) gone.emplace_back(sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1));
    }
    for (auto& [key, rid] : gone)
      if (auto e = record_delete(t, Key{key, rid})) return e;
    return record_unrecorded(t);
  };
  if (auto e = body()) {
    // Several layouts may have been loaded while the work was under way, so all are retired, not
    // just this one.
    retire_tables();
    (void)exec("ROLLBACK TO crsql_alter; RELEASE crsql_alter");
    return e;
  }
  if (auto e = exec("RELEASE crsql_alter")) {
    retire_tables();
    return e;
  }
  return std::nullopt;
}

// Every device runs the same alteration on the same rows, so each computes the same new identities: the
// clocks stay with the rows, and nothing needs to travel again.
std::optional<std::string> Context::identify_again(const Table& t) {
  merged_row.reset();
  // The clock never goes back: the records dropped below may hold its newest version.
  if (!advance_clock(db_version())) return err();
  // The altered table comes first: a child's identity is built from its parent's record, which
  // must hold the new value by the time the child is handled.
  std::vector<const Table*> tables{&t};
  for (const auto& name : marked_tables()) {
    const Table* child = name == t.name ? nullptr : table(name);
    if (!child) continue;
    for (const auto& [col, to] : child->parent)
      if (to == t.name && std::find(child->identity.begin(), child->identity.end(), col) != child->identity.end()) {
        tables.push_back(child);
        break;
      }
  }
  std::string names;
  for (const Table* x : tables) {
    names += (names.empty() ? "" : ", ") + quote_text(x->name);
    struct Recorded {
      std::int64_t key = 0;
      std::optional<Bytes> pk;  // the new identity; none: the record goes
    };
    // All new identities of a table are worked out before any is written.
    std::vector<Recorded> recorded;
    {
      // The left join keeps records without a row; r.rowid is then NULL, whether the rid was NULL
      // already or its row has gone.
      std::string sql = "SELECT p.key, r.rowid";
      for (const auto& c : x->identity) sql += ", r." + quote_id(c);
      sql += " FROM " + x->pks + " p LEFT JOIN " + x->quoted + " r ON r.rowid = p.rid ORDER BY p.key";
      std::vector<std::pair<std::int64_t, std::optional<std::vector<Cell>>>> rows;
      {
        Stmt s = stmt(sql);
        if (!s) return err();
        while (s.step() == SQLITE_ROW) {
          std::optional<std::vector<Cell>> ids;
          if (sqlite3_column_type(s.get(), 1) != SQLITE_NULL) {
            ids.emplace();
            for (int i = 2; i < 2 + static_cast<int>(x->identity.size()); ++i)
              ids->push_back(Cell::of(sqlite3_column_value(s.get(), i)));
          }
          rows.emplace_back(sqlite3_column_int64(s.get(), 0), std::move(ids));
        }
      }
      for (auto& [key, ids] : rows) {
        Recorded r{key, std::nullopt};
        if (ids) {
          auto pk = identity_of(*x, *ids);
          if (auto* f = std::get_if<Failure>(&pk)) return f->message;
          r.pk = std::get<std::optional<Bytes>>(pk);
        }
        recorded.push_back(std::move(r));
      }
    }
    // A row no longer here, or without an identity now (a NULL in it: it stays local), loses its record;
    // the others take their new identity, through a value no packed identity has (a count byte of 255 and
    // the key), so that no new identity meets an old one in the unique column on the way.
    Stmt drop_clock = stmt("DELETE FROM " + x->clock + " WHERE key = ?1");
    Stmt drop_key = stmt("DELETE FROM " + x->pks + " WHERE key = ?1");
    Stmt set_pk = stmt("UPDATE " + x->pks + " SET pk = ?2 WHERE key = ?1");
    if (!drop_clock || !drop_key || !set_pk) return err();
    // The reset after each step makes the statement ready for the next key. Without it, binding
    // new values to a statement that has been stepped can fail.
    auto run = [&](Stmt& s, std::int64_t key, const Bytes* pk) {
      sqlite3_bind_int64(s.get(), 1, key);
      if (pk) bind_blob(s.get(), 2, *pk);
      const int rc = s.step();
      sqlite3_reset(s.get());
      sqlite3_clear_bindings(s.get());
      return rc == SQLITE_DONE;
    };
    for (const auto& r : recorded) {
      if (r.pk) {
        // The key follows as eight bytes, highest first, so each record gets a value of its own:
        // key 258 becomes FF 00 00 00 00 00 00 01 02.
        Bytes parked{0xFF};
        for (int i = 7; i >= 0; --i) parked.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(r.key) >> (8 * i)));
        if (!run(set_pk, r.key, &parked)) return err();
      } else if (!run(drop_clock, r.key, nullptr) || !run(drop_key, r.key, nullptr)) {
        return err();
      }
    }
    // A second pass, once every old value is out of the way, so two rows can even exchange
    // identities. Two records with the same new one fail on the unique column, and the savepoint
    // in commit_alter takes everything back.
    for (const auto& r : recorded)
      if (r.pk && !run(set_pk, r.key, &*r.pk)) return err();
  }
  // Changes kept for rows under their former identity can never meet their row.
  auto any = has_pending();
  if (auto* f = std::get_if<Failure>(&any)) return f->message;
  if (std::get<bool>(any))
    if (auto e = exec("DELETE FROM crsql_pending WHERE tbl IN (" + names + ") OR parent_tbl IN (" + names + ");"))
      return e;
  return std::nullopt;
}

}  // namespace zembra::crsql
