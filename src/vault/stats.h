#pragma once
// The vault as a whole: its statistics and its folder list (the vault page and the model's vault tools
// show the same values).
//
//   auto stats = vault::get_stats(pool);        // Result<records::VaultStats>
//   auto folders = vault::list_folders(pool);   // Result<std::vector<std::string>>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/status.h"
#include "util/result.h"

namespace zembra::vault {

// Five statements in order: live documents, their chunks, their summed size (NULL: 0) — a failure of one
// of these three is the error —, their chunks with a vector (failure: 0), whether vec_embeddings exists
// (failure: false).
Result<records::VaultStats> get_stats(const db::DbPool& pool);

// The indexed folders in ascending path order; with none (or an unreadable table), the parent folders of
// the live documents' paths, ascending, without repeats and without a folder that lies inside another
// of the list (compared with "\" read as "/"). A failed read of the documents' paths is the error.
Result<std::vector<std::string>> list_folders(const db::DbPool& pool);

}  // namespace zembra::vault
