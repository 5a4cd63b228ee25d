#pragma once
// The sync journal (table sync_journal): entries only arrive from outside this node (the journal import,
// the master handover) and are kept as they come, with synced FALSE.
//
//   auto src = db::Connection::open(path);                  // or a pooled connection
//   auto entries = sync::read_journal(*src);                // every row, read strictly by name
//   auto fresh = sync::insert_journal_entry(**conn, entry); // true when its id was not there yet
#include <vector>

#include "db/connection.h"
#include "records/replication.h"
#include "util/result.h"

namespace zembra::sync {

// "SELECT id, table_name, row_id, operation, payload, created_at FROM sync_journal", every row read
// with the strict row rules (NULL: empty text, absent payload; a number, a blob or text that is not
// UTF-8: the read fails naming the column), except that a created_at stored as a number (the column's
// numeric affinity turns digits-only text into one) reads as SQLite's text of it.
Result<std::vector<records::JournalEntry>> read_journal(db::Connection& conn);

// INSERT OR IGNORE of one entry with synced FALSE; true when the row is new, false when its id was present
// (the stored row then stays as it was).
Result<bool> insert_journal_entry(db::Connection& conn, const records::JournalEntry& entry);

}  // namespace zembra::sync
