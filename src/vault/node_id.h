#pragma once
// The id of this device, stamped on every document the vault indexes or exports.
#include <cstdint>
#include <string>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::vault {

// The `node_id` of the config table, created on first use by the one node-id routine of peer sync
// (created once, never overwritten, an empty value replaced, read back after the insert). A failed read
// or write comes back as the database's own message.
Result<std::string> get_or_create_node_id(const db::DbPool& pool);

// The condition on `documents` for a row this device indexed: its indexed_by_node_id is ?{param} (this
// node's id). Local-file upkeep acts only on those: the other devices' documents replicate here with
// paths this device lacks, and soft-deleting them would replicate the deletion back. A row without a
// node id is nobody's until claim_unstamped_documents has stamped it.
std::string indexed_here_sql(int param);

// The condition on `documents` for a row this device may remove on the user's word (folder removal,
// clear-all): its own (node id ?{param}), or a copy kept by a device that is no longer a peer of the
// organisation (erased, or unseen for the peer-pruning period: no `sync_peers` row), which no device
// would ever remove otherwise.
std::string removable_here_sql(int param);

// The condition on `documents` aliased `d` for the one copy of its content that the vault counts and
// shows: each device keeps its own row of a content it holds, and of those a live one is taken, this
// device's (its node id is ?{param}) before the others', then the oldest.
std::string shown_copy_sql(int param);

// Stamps this node's id on the documents that carry none (NULL or empty) and were written here: every
// such row while `documents` is not replicated yet, and afterwards those whose source_path this device
// wrote itself (its replication clock names no other device). Rows that came from another device keep
// their empty id, so no device claims them all; their own device stamps them and the stamp replicates.
// Run at start-up, before the upkeep tasks; a row is stamped once (then it has an id). Returns how many
// rows were stamped.
Result<std::uint64_t> claim_unstamped_documents(const db::DbPool& pool, const std::string& node_id);

}  // namespace zembra::vault
