#pragma once
// The sync journal (table sync_journal): entries only arrive from outside this node (the journal import,
// the master handover) and are kept as they come, with synced FALSE.
//
//   auto src = db::Connection::open(path);                  // or a pooled connection
//   auto entries = sync::read_journal(*src);                // every row, read strictly by name
//   auto fresh = sync::insert_journal_entry(**conn, entry); // true when its id was not there yet
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/connection.h"
#include "records/replication.h"
#include "tcp_sync/frame.h"
#include "util/result.h"

namespace zembra::sync {

// The most a journal read takes in: as many entry bytes as a peer's journal may hold, and a bound on rows.
struct JournalLimits {
  std::size_t max_rows = 1'000'000;
  std::uint64_t max_bytes = tcp_sync::kMaxFrameBytes;  // the texts of all entries together
  // A journal read from a file also stops past this much of the database's work (its virtual-machine
  // steps) or time, whatever the file holds.
  std::uint64_t max_steps = 400'000'000;
  std::chrono::milliseconds max_time{10'000};
};

// "SELECT id, table_name, row_id, operation, payload, created_at FROM sync_journal", every row read
// with the strict row rules (a number, a blob or text that is not UTF-8: the read fails naming the
// column), except that a created_at stored as a number (the column's numeric affinity turns digits-only
// text into one) reads as SQLite's text of it. A NULL payload is an absent one; a NULL in a required
// column fails the read ("row {n} of sync_journal has no {column}"), and so does a journal past `limits`.
Result<std::vector<records::JournalEntry>> read_journal(db::Connection& conn, const JournalLimits& limits = {});

// INSERT OR IGNORE of one entry with synced FALSE; true when the row is new, false when its id was present
// (the stored row then stays as it was).
Result<bool> insert_journal_entry(db::Connection& conn, const records::JournalEntry& entry);

}  // namespace zembra::sync
