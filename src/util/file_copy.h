#pragma once
// Whole-file copies that never leave a half-written destination.
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace zembra::util {

// Copies `from` to `to` through a temporary file beside `to` (mode 0600, named "<to>.tmp-XXXXXX") and
// a rename, so `to` is either its old self or the complete copy; an existing `to` is replaced. With
// `sync` the copy is flushed to the disk before the rename. Errors: the system's text (strerror).
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, bool sync = true);

// Writes `data` as the whole of `to` the same way (temporary file of mode 0600 beside it, then a rename).
// With `sync` the file is flushed before the rename and the folder after it, so that once this returns
// the new file survives a crash or a power cut.
Result<void> write_file_atomic(const std::filesystem::path& to, std::string_view data, bool sync = true);

}  // namespace zembra::util
