#pragma once
// Which local files the UI may hand to the desktop's default handler: an existing regular file without
// any execute permission, not a desktop launcher (".desktop"), that lies, once every symbolic link is
// resolved, inside one of the given folders (the registered vault folders and the peer receive folder).
// Everything else is refused; web addresses follow the shell module's own rule, not this one.
//
//   auto path = vault::admit_local_file("/home/me/Docs/a.pdf", vault::local_open_roots(pool));
//   // the resolved path to open, or an error saying why not
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::vault {

// The resolved path of `target` when it may be opened, else an error naming the reason. `target` must
// be absolute; `roots` that do not exist are skipped.
Result<std::filesystem::path> admit_local_file(std::string_view target, const std::vector<std::filesystem::path>& roots);

// True for a file name that runs something when handed to the desktop rather than being opened as a
// document: desktop launchers, shell scripts, programs and installers of any system (by extension, case
// ignored). Used for files whose execute permission cannot be seen (those on a share).
bool is_launcher_name(std::string_view name);

// The registered vault folders (as stored) and the peer receive folder. An unreadable folder list gives
// the receive folder alone.
std::vector<std::filesystem::path> local_open_roots(const db::DbPool& pool);

}  // namespace zembra::vault
