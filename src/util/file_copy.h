#pragma once
// Whole-file copies that never leave a half-written destination.
#include <filesystem>

#include "util/result.h"

namespace zembra::util {

// Copies `from` to `to` through a temporary file beside `to` (mode 0600, named "<to>.tmp-XXXXXX") and
// a rename, so `to` is either its old self or the complete copy; an existing `to` is replaced. With
// `sync` the copy is flushed to the disk before the rename. Errors: the system's text (strerror).
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, bool sync = true);

}  // namespace zembra::util
