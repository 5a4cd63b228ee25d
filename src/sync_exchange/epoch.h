#pragma once
// The epoch of this database as its sync peers know it: a random number kept in the database and renewed
// when a restore from a backup has swapped an older database in (db/pending_restore.h leaves a mark
// beside the file). A peer keeps its mark of what this database holds per epoch, so after a restore it
// offers again everything the restored database may lack.
//
//   auto epoch = tcp_sync::database_epoch(pool);   // on the blocking pool
#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::tcp_sync {

// This database's epoch, made on first use (a positive number below 2^53); renewed, and the restore mark
// removed, when the mark is there.
Result<std::int64_t> database_epoch(const db::DbPool& pool);

// A new epoch for this database, when it finds itself behind its own history (a peer holds versions of it
// that it does not: its files were put back from a copy while the program was stopped).
Result<std::int64_t> renew_epoch(const db::DbPool& pool);

// A run of this database: from the program's open of it on. Its replication clock at the open, before
// anything of the run was written, is noted (on the blocking pool); the first push of the run to each
// peer reads it. A peer that holds a newer version of this database before the run has sent it anything
// saw a history that this file no longer has, however many versions the run has written since.
void note_opened_clock(const db::DbPool& pool);
std::optional<std::int64_t> opened_clock(const db::DbPool& pool);  // nullopt: not noted
// Whether `peer` has answered a push of this run (without a noted open: of this process).
bool answered_this_run(const db::DbPool& pool, const std::string& peer);
void note_answered(const db::DbPool& pool, const std::string& peer);

}  // namespace zembra::tcp_sync
