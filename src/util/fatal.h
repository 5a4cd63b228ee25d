#pragma once
// The program's own fatal-error path: leaves a crash report (once the crash hook is installed),
// prints the message on standard error and aborts. Use it only where the program cannot go on.
#include <source_location>
#include <string_view>

namespace zembra::util {

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace zembra::util
