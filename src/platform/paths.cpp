/*
 * Works out where the program's folders lie from environment variables, the passwd entry and the
 * /proc/self/exe link, afresh on each call with nothing cached. The helpers report an unknown
 * location as an empty path, and the callers test for that to move on to the next choice. Nearly
 * everything here just builds a path; only runtime_dir() creates folders and changes their mode.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace zembra::platform::paths {
namespace {

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  fs::path p(v);
  // The XDG rules ignore relative values.
  return p.is_absolute() ? p : fs::path{};
}

}  // namespace

fs::path exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : p;
}

fs::path exe_dir() {
  fs::path p = exe_path();
  return p.empty() ? p : p.parent_path();
}

// With an unknown executable exe_dir() is empty, so this gives the relative path "bin", which
// resolves against the current folder.
fs::path bin_dir() { return exe_dir() / "bin"; }
fs::path resources_dir() { return exe_dir() / "resources"; }

fs::path home_dir() {
  if (fs::path h = env_path("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

fs::path data_home() {
  if (fs::path p = env_path("XDG_DATA_HOME"); !p.empty()) return p;
  if (fs::path h = home_dir(); !h.empty()) return h / ".local" / "share";
  return ".";
}

fs::path config_home() {
  if (fs::path p = env_path("XDG_CONFIG_HOME"); !p.empty()) return p;
  if (fs::path h = home_dir(); !h.empty()) return h / ".config";
  return ".";
}

fs::path runtime_dir() {
  if (fs::path p = env_path("XDG_RUNTIME_DIR"); !p.empty()) return p;
  fs::path base = env_path("TMPDIR");
  if (base.empty()) base = "/tmp";
  // The user ID keeps users apart under a shared temp folder: user 1000 gets /tmp/zembra-1000 when
  // TMPDIR is unset.
  fs::path dir = base / ("zembra-" + std::to_string(getuid()));
  // Never trust a folder someone else made under a shared temp folder: it must be ours and 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir;
  struct stat st {};
  // lstat does not follow links, so a symbolic link planted under this name fails the folder test
  // even when it points to a folder of ours.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    if ((st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // Taken by another user or not a folder: fall back to a private folder beside our data.
  fs::path alt = data_home() / "com.zembra.desktop" / "run";
  std::error_code ec;
  fs::create_directories(alt, ec);
  ::chmod(alt.c_str(), 0700);
  return alt;
}

fs::path app_data_dir() { return data_home() / "com.zembra.desktop"; }
fs::path local_app_dir() { return data_home() / "com.vovureva.app"; }
fs::path logs_dir() { return local_app_dir() / "logs"; }
fs::path crashes_dir() { return local_app_dir() / "crashes"; }
fs::path backend_data_dir() { return app_data_dir() / "backend-data"; }

}  // namespace zembra::platform::paths
