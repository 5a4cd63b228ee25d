/*
 * Ends the process in a fixed order: hook, message, abort.
 */
#include "util/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/fatal_hook.h"

namespace zembra::util {
namespace detail {
std::atomic<FatalHook> g_fatal_hook{nullptr};
}

void fatal(std::string_view message, std::source_location where) {
  // One load, so the pointer tested is the pointer called even if another thread changes it.
  if (FatalHook hook = detail::g_fatal_hook.load()) hook(message, where);
  std::string line = "fatal: " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace zembra::util
