#pragma once
// Internal: lets the crash hook see fatal() before the process aborts. Not for general use.
#include <atomic>
#include <source_location>
#include <string_view>

namespace zembra::util {
using FatalHook = void (*)(std::string_view message, const std::source_location& where);
namespace detail {
extern std::atomic<FatalHook> g_fatal_hook;
}
}  // namespace zembra::util
