#pragma once
// The id of this device, stamped on every document the vault indexes or exports.
#include <string>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::vault {

// The `node_id` of the config table, created on first use by the one node-id routine of peer sync
// (created once, never overwritten, an empty value replaced, read back after the insert). A failed read
// or write comes back as the database's own message.
Result<std::string> get_or_create_node_id(const db::DbPool& pool);

// The condition on `documents` for a row this device indexed: its indexed_by_node_id is ?{param} (this
// node's id), empty or NULL. Local-file upkeep acts only on those: the other devices' documents replicate
// here with paths this device lacks, and soft-deleting them would replicate the deletion back.
std::string indexed_here_sql(int param);

}  // namespace zembra::vault
