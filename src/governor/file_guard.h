#pragma once
// The check in front of everything that reads a file by a path from outside (the commands
// extract_file_text and read_file_base64, file requests from peers): the governor's blocked paths and
// the program's own secret files are refused.
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace zembra::governor {

// The governor's blocked path texts: "/etc" (and everything below it), "C:\Windows" (as a text prefix,
// any letter case), any path with a component ".env", and the database "zembra.db" (with its -wal, -shm
// and .bak companions) wherever it lies.
// The program's own secret files: the escrow file in the application data folder, everything in the
// backend data folder (the backend service's secrets and store) and the file credential store folder.
// The path is checked as given and after resolving ".." and symbolic links.
// Refusal: "Cannot read file {path}: access to this path is not allowed".
Result<void> check_readable_path(std::string_view path);

// True when `p` is `root` or lies below it, comparing whole components (no file system access).
bool path_within(const std::filesystem::path& p, const std::filesystem::path& root);

}  // namespace zembra::governor
