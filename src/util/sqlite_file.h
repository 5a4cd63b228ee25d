#pragma once
// Telling a plain SQLite database file from an encrypted one by its first bytes.
#include <filesystem>

namespace zembra::util {

// True when the file begins with "SQLite format 3\0"; false otherwise or when it cannot be read.
bool is_plaintext_sqlite(const std::filesystem::path& path);

}  // namespace zembra::util
