#pragma once
// Row replication between devices, as an in-process SQLite extension: every connection opened after
// register_extension() has
//
//   SELECT crsql_as_crr('vault_documents');    -- marks a table: its changes are recorded from now on
//   SELECT crsql_db_version();                  -- this database's logical clock
//   SELECT crsql_site_id();                     -- 16 random bytes naming this database, made on first use
//   SELECT crsql_finalize();                    -- frees the connection's cached statements
//   SELECT crsql_begin_alter('t'); ALTER TABLE t ...; SELECT crsql_commit_alter('t');
//                                               -- alters a marked table (its identity stays) and marks it
//                                                  again for its new layout; in one transaction. Between
//                                                  the two, rows inserted or deleted are recorded at the
//                                                  commit; updates of other rows are not recorded
//   SELECT crsql_commit_alter('t', 1);          -- the same, for an alteration that gave t another
//                                                  identity (a table rebuilt with another UNIQUE
//                                                  constraint): each present row, and each row of a table
//                                                  whose identity refers to t, keeps its clocks under the
//                                                  identity its values now give; records of rows gone, or
//                                                  left without an identity, are dropped
//   SELECT "table", "pk", "cid", "val", "col_version", "db_version", "site_id", "cl", "seq"
//     FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version;   -- what changed after a version
//   INSERT INTO crsql_changes ("table", "pk", "cid", "val", "col_version", "db_version", "site_id", "cl",
//     "seq") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9);              -- merges one received change
//
// A received change is checked before it merges: a marked table and one of its columns, an identity that
// decodes to values of the identity's declared types, `db_version`, `col_version` and `seq` in
// [0, 2^53), `cl` in [1, 2^53), a 16-byte site id, a value of the column's declared type (NULL only where
// the column allows it), at most 256 MiB. A change that fails a check fails its INSERT with a text
// naming what is wrong, and nothing of it is kept. After an INSERT that succeeded,
// sqlite3_last_insert_rowid() tells what became of the change: kMerged, or kParked when its row's parent
// row is not here (it waits in crsql_pending and merges, in the same transaction, right after that
// parent's own merge; or at the next merge once the parent is made here).
//
// A row travels under its identity, not its local key: the declared primary key, or for a table keyed by
// a lone local integer its UNIQUE constraint; an integer foreign key to a marked table travels as the
// referenced row's identity. `pk` packs the identity (crsql/pk.h). Per row a causal length (odd present,
// even deleted) travels in the row's sentinel change (`cid` "-1"); per column the higher `col_version`
// wins, then the greater value, then the greater site id.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "crsql/pk.h"

namespace zembra::crsql {

// The sentinel column id of a row's creation or deletion.
inline constexpr const char* kSentinel = "-1";

// What an INSERT into crsql_changes did with the change (its rowid): merged (whether or not it changed a
// stored value), or kept until its parent row comes.
inline constexpr sqlite3_int64 kMerged = 1;
inline constexpr sqlite3_int64 kParked = 2;

// Columns of one table that belong together (a document's title, text, hash and times) merge as one: a
// change of any of them records all, one change carries all their values (packed as pk.h packs an
// identity, under the first column's name), and two versions of the same age (equal col_version) are
// decided by `rule` as a whole, never column by column. The rule sees both versions' values in the order
// given and answers > 0 for the remote one, < 0 for the local one, 0 for neither (then the larger packed
// value wins, then the larger site id, as for a single column). Set before any connection reads the table;
// every device of an organisation must set the same.
using RowRule = std::function<int(const std::vector<Cell>& local, const std::vector<Cell>& remote)>;
void set_row_rule(const std::string& table, std::vector<std::string> columns, RowRule rule);

// Registers the entry point for every connection opened afterwards in this process (once; later calls
// do nothing). The entry point only declares functions and the change table; it reads nothing, so a
// connection's key can still be set after the open.
void register_extension();

// The entry point itself (for a connection opened before registration, or a test).
int init_connection(sqlite3* db);

}  // namespace zembra::crsql
