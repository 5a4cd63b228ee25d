// Placeholder sink until the daily rolling JSON-line writer is in place: records go to stderr.
#include "platform/log.h"

#include <cstdio>

namespace zembra::log {

bool enabled(Level level, std::string_view /*module*/) { return level >= Level::Info; }

void write(Level level, std::string_view module, std::string message) {
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "%s zembra_desktop::%.*s %s\n", names[static_cast<int>(level)],
               static_cast<int>(module.size()), module.data(), message.c_str());
}

}  // namespace zembra::log
