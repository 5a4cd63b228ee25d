/*
 * Prepares the process environment and the log; failures to do either go to util::fatal, while an
 * absent library is an ordinary false.
 */
#include "app/entry.h"

#include <cstdlib>

#include "util/fatal.h"

namespace zembra::main {

bool set_ort_dylib_path(const std::filesystem::path& exe_dir) {
  if (exe_dir.empty()) return false;
  const std::filesystem::path lib = exe_dir / "libonnxruntime.so.1";
  std::error_code ec;
  // The error-code form does not throw, and a folder that cannot be examined counts as having no
  // library.
  if (!std::filesystem::exists(lib, ec) || ec) return false;
  if (::setenv("ORT_DYLIB_PATH", lib.c_str(), 1) != 0) util::fatal("cannot set ORT_DYLIB_PATH");
  return true;
}

log::Guard init_logging() {
  auto guard = log::init();
  if (!guard) util::fatal(guard.error());
  return std::move(*guard);
}

}  // namespace zembra::main
