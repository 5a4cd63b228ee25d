#include "governor/file_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "governor/governor.h"
#include "platform/paths.h"

namespace zembra::governor {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;


// A folder resolved the same way as the checked path (symbolic links and "..").
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// The governor's blocked path texts, each read by its form: an absolute folder ("/etc": it and
// everything below it), a Windows folder ("C:\\Windows": a text prefix in any letter case, which no
// Linux path has), a dot name (".env": any component of the path) or a file name ("zembra.db": the
// file and its companions -wal, -shm, .bak).
const std::set<std::string>& blocked_paths() {
  static const governor::Governor g;
  return g.blocked_paths;
}

bool blocked_by_governor(std::string_view text, const fs::path& p) {
  for (const std::string& b : blocked_paths()) {
    if (b.starts_with('/')) {
      if (path_within(p, b)) return true;
    } else if (b.find(":\\") != std::string::npos) {
      if (starts_with_nocase(text, b)) return true;
    } else if (b.starts_with('.')) {
      for (const auto& part : p)
        if (part == b) return true;
    } else if (p.filename().string().starts_with(b)) {
      return true;
    }
  }
  return false;
}

// The program's own secret places, resolved once per check.
struct SecretPlaces {
  fs::path backend_data = resolved(paths::backend_data_dir());
  fs::path credentials = resolved(paths::config_home() / "zembra-ai");
  fs::path app_data = resolved(paths::app_data_dir());

  bool hold(const fs::path& p) const {
    if (path_within(p, backend_data)) return true;
    if (path_within(p, credentials)) return true;
    return p.parent_path() == app_data && p.filename() == "vault-key.escrow";
  }
};

}  // namespace

bool path_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  if (root.empty()) return false;
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) return true;  // root given with a trailing slash
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

Result<void> check_readable_path(std::string_view path) {
  fs::path given = fs::path(path).lexically_normal();
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  fs::path real = resolved(ec ? given : absolute);
  bool refused = blocked_by_governor(path, given) || blocked_by_governor(path, real);
  if (!refused) {
    const SecretPlaces secrets;
    refused = secrets.hold(real) || secrets.hold(absolute.lexically_normal());
  }
  if (refused) return fail(fmt::format("Cannot read file {}: access to this path is not allowed", path));
  return {};
}

}  // namespace zembra::governor
