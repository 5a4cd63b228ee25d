#pragma once
// The epoch of this database as its sync peers know it: a random number kept in the database and renewed
// when a restore from a backup has swapped an older database in (db/pending_restore.h leaves a mark
// beside the file). A peer keeps its mark of what this database holds per epoch, so after a restore it
// offers again everything the restored database may lack.
//
//   auto epoch = tcp_sync::database_epoch(pool);   // on the blocking pool
#include <cstdint>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::tcp_sync {

// This database's epoch, made on first use (a positive number below 2^53); renewed, and the restore mark
// removed, when the mark is there.
Result<std::int64_t> database_epoch(const db::DbPool& pool);

// A new epoch for this database, when it finds itself behind its own history (a peer holds versions of it
// that it does not: its files were put back from a copy while the program was stopped).
Result<std::int64_t> renew_epoch(const db::DbPool& pool);

}  // namespace zembra::tcp_sync
