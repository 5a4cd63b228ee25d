/*
 * Gives a test throwaway folders and environment variables that destructors put back, plus small
 * file helpers. The environment belongs to the whole process, so overlapping changes to one
 * variable must be undone in reverse order, as scoped objects do.
 */
#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zembra::test {

fs::path build_dir() { return ZEMBRA_BUILD_DIR; }
fs::path source_dir() { return ZEMBRA_SOURCE_DIR; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zembra-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate the pointer; old_ stays empty only when the
  // variable was unset.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {
std::string make_dir(const fs::path& p, mode_t mode = 0700) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
  return p.string();
}
}  // namespace

// dir_ is declared first, so its path exists before the variables use it, and it is removed after
// they are restored.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", make_dir(dir_.path() / ".local" / "share")),
      config_("XDG_CONFIG_HOME", make_dir(dir_.path() / ".config")),
      runtime_("XDG_RUNTIME_DIR", make_dir(dir_.path() / "run")) {}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace zembra::test
