#pragma once
// Keeping the live vault honest about the file system: documents whose file is gone are soft-deleted,
// registered folders that vanished and hold no live document are unregistered.
#include <cstdint>

#include "db/pool.h"

namespace zembra::vault {

// Phase 1: every live document this device indexed (vault/node_id.h) whose source_path has no metadata any more (missing, unreachable) gets
// is_deleted = TRUE and a fresh updated_at; its chunks, full-text rows and vectors stay. Each one is logged
// "[vault_purge_stale] removed missing file: {path}". Phase 2: every registered folder (in path order)
// with no live document under it that is gone from disk is unregistered with its registered sub-folders.
// Returns how many documents phase 1 soft-deleted. Never fails: a failed read leaves its phase with
// nothing to do, a failed write skips that row. Blocking (file-system calls and statements, one at a time).
std::uint64_t purge_stale(const db::DbPool& pool);

}  // namespace zembra::vault
