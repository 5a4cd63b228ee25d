#pragma once
// Unpacking of the backend service archive into a folder named after the archive's content hash.
#include <filesystem>

#include "util/result.h"

namespace zembra::main {

// Unpacks `archive` into "<data_dir>/app-backend-<first 16 hex of its BLAKE3>" unless that folder already
// holds ".complete" and "index.js"; writes ".complete" with the full hash after a complete extraction and
// then removes older app-backend folders. Entries that would land outside the folder, and symbolic-link
// entries, make the whole unpacking fail.
Result<std::filesystem::path> extract_backend_bundle(const std::filesystem::path& archive,
                                                     const std::filesystem::path& data_dir);

// Deletes every folder named "app-backend" or "app-backend-*" in `data_dir` except `keep`. Never fails.
void remove_stale_backend_dirs(const std::filesystem::path& data_dir, const std::filesystem::path& keep);

}  // namespace zembra::main
