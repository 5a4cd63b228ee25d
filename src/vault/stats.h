#pragma once
// The vault as a whole for the vault page (and the model's vault tools, which show the same values): its
// size and how much of it has vectors, live documents per indexed folder, the folder list, and taking one
// folder or everything out of the vault. Every folder test
// is the one rule of folders.h. Removal and clear-all only soft-delete documents (chunks, vectors and
// full-text rows stay, and indexing the same content again revives them).
//
//   auto stats = vault::get_stats(pool);            // {"total_documents":3,...,"vec_available":true}
//   auto n = vault::remove_folder(pool, "C:\\Docs");  // documents marked deleted
//
// Statements run one after another on the pool, without a transaction. Database failures come back as
// the database's own message. All blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "records/status.h"
#include "util/result.h"

namespace zembra::vault {

// The record of vault_get_stats (and of the model's vault-statistics tool).
using records::VaultStats;
std::string serialize_vault_stats(const VaultStats& stats);

// Fails when one of the first three counts fails; without the vector table indexed_count is 0 and
// vec_available false.
Result<VaultStats> get_stats(const db::DbPool& pool);

// Every indexed folder (its path as stored) with the number of live documents under it, in path order.
// Never fails: an unreadable folder list gives none, a failed count gives 0.
std::vector<std::pair<std::string, std::int64_t>> folder_counts(const db::DbPool& pool);
// The same as the reply's JSON object text.
std::string serialize_folder_counts(const std::vector<std::pair<std::string, std::int64_t>>& counts);

// Soft-deletes every live document this device indexed, and those of devices that are no longer peers
// (vault/node_id.h; a live peer's documents are theirs to remove), then forgets every indexed folder; logs
// "[vault_clear_all] cleared {n} active documents" and returns n.
Result<std::uint64_t> clear_all(const db::DbPool& pool);

// The registered folders in path order; with none registered (or an unreadable list), the parent folders
// of the live documents, ascending, with folders inside another one of them dropped.
Result<std::vector<std::string>> list_folders(const db::DbPool& pool);

// The parent folder of a path, "/" and "\" both taken as separators ("C:\a\x.txt" -> "C:\a",
// "D:\z.txt" -> "D:\", "/x" -> "/"); nothing for a path without one or for a root.
std::optional<std::string> parent_folder(std::string_view path);

// Marks the live documents under `folder` that this device indexed, or that a device no longer a peer
// kept (vault/node_id.h), deleted, then unregisters the folder and every registered folder
// inside it; returns the number of documents marked. A registration that differs from `folder` only by
// trailing separators goes too.
// An empty (or blank) folder is refused: "INVALID_FOLDER: no folder given; nothing was removed".
Result<std::uint64_t> remove_folder(const db::DbPool& pool, std::string_view folder);

}  // namespace zembra::vault
