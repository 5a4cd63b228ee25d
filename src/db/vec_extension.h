#pragma once
// sqlite-vec: vec0.so beside the program, registered as an auto-extension before any connection opens.
#include <filesystem>

#include "util/result.h"

namespace zembra::db {

// Loads vec0.so (default: beside the executable) and registers sqlite3_vec_init as an auto-extension
// (db/auto_extensions.h). Idempotent: later calls return the first call's result.
Result<void> register_sqlite_vec(const std::filesystem::path& library = {});

}  // namespace zembra::db
