#pragma once
// The extension's state on one connection and the bookkeeping shared by its functions and its change
// table. Internal to src/crsql.
//
// Per marked table t the database holds "t__crsql_pks" (one row per identity ever seen: its packed `pk`
// and the local rowid `rid` while the row is present) and "t__crsql_clock" (per identity and column the
// `col_version`, the local `db_version`, the `seq` inside it and the site that made it, 0 for this one;
// the sentinel column "-1" holds the causal length). The clock is the highest `db_version` of the clock
// tables, or crsql_meta's 'db_version' when a merged version raised it past them; crsql_meta also keeps
// the site id, the layout of crsql_pending and, while a marked table is being altered, its identity;
// crsql_sites numbers the other sites, crsql_marked lists the marked tables, crsql_pending keeps
// received changes whose parent row is not here yet (one per changed cell, capped per site in
// crsql_pending_totals).
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crsql/extension.h"
#include "crsql/pk.h"

namespace zembra::crsql {

// Bounds of a received change: versions, causal lengths and seqs below 2^53 (the local clock then has
// room for 2^63 - 2^53 more transactions), a value of at most 256 MiB (the largest text the program
// stores), an identity of at most 64 KiB.
inline constexpr std::int64_t kVersionLimit = std::int64_t{1} << 53;
inline constexpr std::int64_t kMaxValueBytes = std::int64_t{256} << 20;
inline constexpr std::int64_t kMaxPkBytes = std::int64_t{64} << 10;
// What crsql_pending keeps per site at most, unless crsql_meta's 'pending_max_rows' and
// 'pending_max_bytes' say otherwise: beyond it the oldest go.
inline constexpr std::int64_t kPendingMaxRows = 10000;
inline constexpr std::int64_t kPendingMaxBytes = std::int64_t{64} << 20;

// SQLite's column affinity, from the declared type.
enum class Affinity { kInteger, kText, kBlob, kReal, kNumeric };
Affinity affinity_of(const std::string& declared_type);

struct Column {
  std::string name;
  std::string type;  // declared type, upper case
  bool not_null = false;
  bool has_default = false;
  Affinity affinity = Affinity::kBlob;
};

struct Table {
  std::string name;
  std::string pks;    // "t__crsql_pks", quoted
  std::string clock;  // "t__crsql_clock", quoted
  std::string quoted; // "t"
  std::vector<Column> columns;          // every declared column
  std::string local_key;                // the lone integer key that never travels, or empty
  std::vector<std::string> identity;    // identity columns, in `pk` order
  std::vector<std::string> replicated;  // the columns that travel as changes (not identity, not the local key)
  std::vector<Column> replicated_columns;  // their declarations, in the same order
  std::vector<Column> identity_columns;    // the identity's declarations, in `pk` order
  std::map<std::string, std::string> parent;  // integer foreign key column -> referenced marked table
  // The columns that merge as one (set_row_rule), as positions in `replicated`, the carrier first: its
  // changes carry the packed values of all, its clock stands for all, the others never travel alone.
  std::vector<int> group;
  RowRule rule;
  bool in_group(int column) const;
  bool is_replicated(const std::string& c) const;
  // The position of `c` in `replicated`, or -1.
  int replicated_index(const std::string& c) const;

  // The statements run per change, written once (set_statements) rather than at every use.
  struct Sql {
    std::string key_of;         // ?1 pk -> key, rid, causal length
    std::string key_and_clock;  // ?1 pk, ?2 cid -> key, rid, causal length, the column's col_version, site
    std::string add_key;        // ?1 pk, ?2 rid
    std::string set_rid;        // ?1 key, ?2 rid
    std::string write_clock;    // ?1 key, ?2 cid, ?3 col_version, ?4 db_version, ?5 site, ?6 seq
    std::string bump_clock;     // a local edit: ?1 key, ?2 cid, ?3 db_version, ?4 seq
    std::string causal_length;  // ?1 key
    std::string column_clock;   // ?1 key, ?2 cid -> col_version, site
    std::string drop_clocks;    // ?1 key
    std::string by_rid;         // ?1 rid -> key, pk
    std::string find_row;       // identity values -> rowid
    std::string insert_row;     // identity values -> the new row
    std::string delete_row;     // ?1 rowid
    std::vector<std::string> write_column;  // per replicated column: ?1 value, ?2 rowid
    std::vector<std::string> read_column;   // per replicated column: ?1 rowid -> value
  } sql;
  void set_statements();
};

// A prepared statement lent by the connection's cache (reset and unbound when it goes), or a fresh one
// when the cached one is running further up the stack.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* st, bool owned) : st_(st), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : st_(o.st_), owned_(o.owned_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();
  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }
  // Steps once: SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool owned_ = false;
};

class Context;

// A cached statement held across calls (by a crsql_changes cursor): out of the cache while held, so a
// crsql_finalize() meanwhile cannot free it under its holder; back in the cache when released, unless
// the cache was emptied since (then it is freed).
class HeldStmt {
 public:
  HeldStmt() = default;
  HeldStmt(Context* ctx, std::string sql, sqlite3_stmt* st, std::uint64_t generation)
      : ctx_(ctx), sql_(std::move(sql)), st_(st), generation_(generation) {}
  HeldStmt(HeldStmt&& o) noexcept
      : ctx_(o.ctx_), sql_(std::move(o.sql_)), st_(o.st_), generation_(o.generation_) {
    o.st_ = nullptr;
  }
  HeldStmt& operator=(HeldStmt&& o) noexcept;
  ~HeldStmt() { release(); }
  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }
  void release();

 private:
  Context* ctx_ = nullptr;
  std::string sql_;
  sqlite3_stmt* st_ = nullptr;
  std::uint64_t generation_ = 0;
};

// A failure carried back to SQL as the statement's error.
struct Failure {
  std::string message;
};
template <class T>
using Out = std::variant<T, Failure>;

class Context {
 public:
  explicit Context(sqlite3* db) : db_(db) {}
  ~Context() { finalize(); }

  sqlite3* db() const { return db_; }

  // The cached statement for `sql` (prepared on first use). An empty Stmt on a prepare failure; the
  // reason is then sqlite3_errmsg(db()).
  Stmt stmt(const std::string& sql);
  // The statement for `sql` to hold across calls; empty on a prepare failure.
  HeldStmt hold(const std::string& sql);
  void give_back(std::string sql, sqlite3_stmt* st, std::uint64_t generation);
  // Frees every cached statement and the schema cache; both refill on later use.
  void finalize();

  // The marked table named `name` (loaded from the schema on first use), or nullptr when not marked.
  const Table* table(const std::string& name, std::string* error = nullptr);
  // The same, kept alive for a holder that outlives the call (a cursor).
  std::shared_ptr<const Table> table_ref(const std::string& name, std::string* error = nullptr);
  std::vector<std::string> marked_tables();
  // Whether `name` is in the database's list of marked tables now.
  Out<bool> is_marked(const std::string& name);

  // Creates the extension's own tables when missing.
  bool ensure_meta(std::string& error);
  // This database's site id, made and stored on first use; empty on failure.
  Bytes site_id(std::string& error);
  Out<Bytes> site_of(std::int64_t ordinal);       // 0 is this database
  // The same, without a copy: valid until the next finalize(); nullptr on failure (then `error`).
  const Bytes* site_bytes(std::int64_t ordinal, std::string& error);
  Out<std::int64_t> ordinal_of(const Bytes& site);  // this database's own id gives 0
  // The clock: the highest version any clock row or crsql_meta holds.
  std::int64_t db_version();

  // A copy of `text` (or `bytes`) that stays, unchanged, for as long as the connection: the change table
  // hands such values to SQLite without a copy. Only names and site ids, so the set stays small.
  const std::string& interned(const std::string& text) { return *names_.insert(text).first; }
  const Bytes& interned(const Bytes& bytes) { return *site_ids_.insert(bytes).first; }

  // The version of the running transaction (the next clock value at its first change), and the next
  // seq inside it. Keeps the stored clock at least there, and at least at `at_least`.
  Out<std::int64_t> tx_version(std::int64_t at_least = 0);
  std::int64_t next_seq() { return tx_seq_++; }
  // Raises the stored clock to `version` (a merged change's) when it is behind.
  bool advance_clock(std::int64_t version);
  // The end of a write transaction: what was remembered for it goes (and, when it committed, the pending
  // changes it dropped over the cap are logged).
  void end_transaction(bool committed);
  // Something this connection wrote was rolled back (a statement, a savepoint or the transaction): what
  // is remembered of rows it may have written (sites numbered, the site id, the raised clock, the state
  // of crsql_pending) is read again from the database.
  void forget_uncommitted();

  // When the schema changed since the tables were loaded (an alteration, possibly on another
  // connection), they are loaded again at their next use. Tables in use further up the stack stay
  // alive until the transaction ends.
  void check_schema();
  // Whether a marked table has an integer foreign key to `t`.
  bool has_children(const Table& t);

  // crsql_pending: created or brought to the current layout (once per connection).
  bool pending_layout(std::string& error);
  // Whether it holds anything; remembered for the rest of a write transaction.
  Out<bool> has_pending();
  void parked() {
    if (in_write_transaction()) pending_ = true;
  }
  // Counts a pending change of `site` dropped over the cap (rows, bytes), logged when the transaction
  // commits.
  struct Dropped {
    std::int64_t count = 0, max_rows = 0, max_bytes = 0;
  };
  void dropped(const Bytes& site, std::int64_t max_rows, std::int64_t max_bytes) {
    auto& d = dropped_[site];
    ++d.count, d.max_rows = max_rows, d.max_bytes = max_bytes;
  }
  // Whether the changes whose parent was made here were replayed in this write transaction; the
  // schema checked in it.
  bool swept = false;
  bool schema_checked = false;
  bool in_write_transaction() const;

  // Merges run with this set: the triggers then keep only the rowid links, never record edits.
  int merging = 0;

  // The row the last merge left, as it left it, while nothing else has written its key's clocks or
  // links: a peer's changes of one row come one after another (its creation, then its columns), and the
  // later ones then need not read again what the first wrote. Forgotten at any write by a trigger, at any
  // rollback and at the end of the transaction.
  struct MergedRow {
    const Table* table = nullptr;
    Bytes pk;
    std::int64_t key = 0;
    std::optional<std::int64_t> rid;
    std::int64_t cl = 0;
    // The row's life began in this merge run, so a column has a clock only if a merge since wrote it:
    // those are marked in `written` (by position in Table::replicated).
    bool new_life = false;
    std::vector<bool> written;
  };
  std::optional<MergedRow> merged_row;

  // Bookkeeping for local edits (called by the triggers).
  std::optional<std::string> after_insert(const Table& t, std::int64_t rowid, const std::vector<Cell>& ids);
  std::optional<std::string> after_update(const Table& t, std::int64_t old_rowid, std::int64_t new_rowid,
                                          const std::vector<Cell>& ids, const std::vector<bool>& changed);
  std::optional<std::string> after_delete(const Table& t, std::int64_t rowid);

  // The packed identity of a row from its identity values (foreign keys as local ids); nullopt when a
  // value is NULL or a referenced row has no identity (the row stays local).
  Out<std::optional<Bytes>> identity_of(const Table& t, const std::vector<Cell>& ids);
  // The local id of the marked row `pk` of `table` that is present here, or nullopt.
  Out<std::optional<std::int64_t>> local_rowid(const Table& t, const Bytes& pk);

  // Clock rows.
  struct Key {
    std::int64_t key = 0;
    std::optional<std::int64_t> rid;
    std::int64_t cl = 0;  // the causal length as read with the key
  };
  Out<std::optional<Key>> key_of(const Table& t, const Bytes& pk);
  Out<std::int64_t> add_key(const Table& t, const Bytes& pk, std::optional<std::int64_t> rid);
  bool set_rid(const Table& t, std::int64_t key, std::optional<std::int64_t> rid);
  std::int64_t causal_length(const Table& t, std::int64_t key);
  bool write_clock(const Table& t, std::int64_t key, const std::string& cid, std::int64_t col_version,
                   std::int64_t version, std::int64_t site);
  bool drop_column_clocks(const Table& t, std::int64_t key);

  // crsql_as_crr, crsql_begin_alter, crsql_commit_alter.
  std::optional<std::string> mark(const std::string& name);
  std::optional<std::string> begin_alter(const std::string& name);
  // With `new_identity`, the alteration may give the table another identity (a rebuilt table with another
  // unique constraint): the recorded identity of every present row, and of the rows of tables whose
  // identity refers to it, is computed again from its values (see identify_again).
  std::optional<std::string> commit_alter(const std::string& name, bool new_identity = false);

 private:
  Out<Table> load_table(const std::string& name);
  std::optional<std::string> record_create(const Table& t, const Bytes& pk, std::int64_t rowid);
  std::optional<std::string> record_delete(const Table& t, const Key& k);
  std::optional<std::string> resync_identity(const Table& t, std::int64_t rowid, const std::vector<Cell>& ids);
  std::optional<std::string> rekey_children(const Table& parent, std::int64_t rowid);
  // After a change of identity: each present row of `t`, and of the tables whose identity refers to `t`,
  // keeps its clocks under its new identity; records of rows gone or now without one are dropped.
  std::optional<std::string> identify_again(const Table& t);
  std::string err() const { return sqlite3_errmsg(db_); }
  std::optional<std::string> exec(const std::string& sql);
  // Records the rows of `t` that have no identity row yet (all of them at the marking).
  std::optional<std::string> record_unrecorded(const Table& t);
  // Drops every loaded table (kept alive in retired_ until the transaction ends).
  void retire_tables();

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  // Recent lookups of cache_ by the address of the text asked for (mostly a Table's statement text, asked
  // for once per change), so that a hit compares the text instead of hashing it. Emptied whenever an entry
  // of cache_ goes.
  struct Recent {
    const std::string* text = nullptr;
    std::pair<const std::string, sqlite3_stmt*>* entry = nullptr;
  };
  std::array<Recent, 64> recent_{};
  std::uint64_t generation_ = 0;  // counts finalize() calls
  std::map<std::string, std::shared_ptr<Table>> tables_;
  std::map<std::int64_t, Bytes> sites_;
  std::map<Bytes, std::int64_t> ordinals_;  // the same, by site id
  std::set<std::string> names_;  // interned(): never emptied, not even by finalize()
  std::set<Bytes> site_ids_;
  Bytes own_site_;
  std::int64_t tx_version_ = 0;
  std::int64_t tx_seq_ = 0;
  std::int64_t tx_clock_ = 0;  // the clock as this transaction last raised it in crsql_meta
  std::vector<std::shared_ptr<Table>> retired_;
  std::int64_t schema_version_ = -1;  // when tables_ was last checked against the schema
  std::optional<std::set<std::string>> parents_;  // the marked tables that marked tables refer to
  bool pending_layout_ok_ = false;
  std::optional<bool> pending_;
  std::map<Bytes, Dropped> dropped_;
};

// A quoted SQL identifier ("a""b") and string literal ('a''b').
std::string quote_id(const std::string& name);
std::string quote_text(const std::string& text);

// Merges the changes kept for rows whose parent `pk` of `parent` was not here, now that it is.
std::optional<std::string> replay_pending(Context& ctx, const Table& parent, const Bytes& pk);
// Merges the kept changes whose parent was made here (not merged) since they came.
std::optional<std::string> replay_ready(Context& ctx);
// The checked successor of a version or causal length: nullopt at the top of the range.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);

// The change table's module.
extern sqlite3_module changes_module;

}  // namespace zembra::crsql
