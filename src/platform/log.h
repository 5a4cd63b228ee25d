#pragma once
// Structured logging: one JSON object per line, target "zembra_desktop::<module>".
// Callers never block; see log.cpp for the writer.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zembra::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when a record of this level from this module would be written (cheap; use before costly formatting).
bool enabled(Level level, std::string_view module);

// Writes one record. `module` is the module path below the crate, e.g. "db" or "llm::inference".
void write(Level level, std::string_view module, std::string message);

template <class... A>
void error(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, module)) write(Level::Error, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, module)) write(Level::Warn, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, module)) write(Level::Info, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, module)) write(Level::Debug, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, module)) write(Level::Trace, module, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zembra::log
