#pragma once
// The local files and share addresses the UI's open operation (plugin:shell|open) may hand to the default
// handler: files of the registered vault folders and of the peer receive folder (vault/open_rule.h), and
// the files of the enabled NAS sources the backend service lists (GET /api/nas/paths, asked at each open):
// a local file inside an enabled local source under the same file conditions, an smb:// address inside an
// enabled network source as it is. Before setup has registered the database nothing local is admitted.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/state.h"
#include "util/result.h"

namespace zembra::main {

// One NAS source as the backend lists it: `kind` "local", "smb" or "s3"; `path` a folder or an smb:// URL.
struct NasOpenSource {
  std::string kind;
  std::string path;
  bool enabled = false;
};

// The sources of the backend's answer (a JSON array); entries of another shape are left out.
Result<std::vector<NasOpenSource>> parse_nas_sources(std::string_view body);

// What may be opened of `target` among the NAS sources: the resolved path of a local file inside an
// enabled local source, or the smb:// address itself when it lies below an enabled network source (same
// server, port and share, every folder of the source, at least one name more) and its name is no program
// or launcher (vault::is_launcher_name). A local source that is the root, the home folder itself, or holds
// or lies inside the program's own folders (data, logs, credentials, installation) admits nothing.
bool refused_nas_root(const std::filesystem::path& root);

// The folders that rule keeps out, as JSON for the backend service (handed to it at launch as
// ZEMBRA_OWN_FOLDERS), so it refuses such a folder as a NAS source by the same rule:
// {"home": the home folder, "own": [the data, logs and credentials folders, the installation folder]}.
std::string own_folders_json();
Result<std::string> admit_nas_target(const std::string& target, const std::vector<NasOpenSource>& sources);

// Asks the backend service for its NAS sources (local secret, short time limit).
using NasSourceReader = std::function<Result<std::vector<NasOpenSource>>()>;
NasSourceReader backend_nas_sources();

Result<std::string> admit_local_open_target(const platform::StateRegistry& state, const std::string& target,
                                            const NasSourceReader& nas_sources = backend_nas_sources());

}  // namespace zembra::main
