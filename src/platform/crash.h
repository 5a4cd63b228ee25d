#pragma once
// Crash capture. install_panic_hook() (once, early in main) makes every crash leave one compact JSON
// report "crash-<ns since 1970>.json" in crash_dir(), with the members, in order: "kind", "message",
// "location" (file:line:column), "thread" (its name, "main", or "unnamed"), "version", "os" ("linux"),
// "at" ("epoch:<seconds>"). Crashes covered: an exception that escapes any thread, std::terminate,
// the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL (written with async-signal-safe calls
// only), and util::fatal(). After writing, the handler that was in place before runs as it would
// have (the default terminate handler prints and aborts, a default signal action ends the process).
// Every failure while writing a report is silent.
#include <filesystem>
#include <string>
#include <string_view>

namespace zembra::crash {

inline constexpr std::string_view kReportKind = "native_panic";  // the "kind" of every report

// paths::crashes_dir(), resolved afresh at each call.
std::filesystem::path crash_dir();

// Resolves and creates the crash folder (ignoring failure) and installs the handlers; `version` goes
// into every report. A second call only updates the version and folder.
void install_panic_hook(std::string version);

// Writes one report into the folder captured at installation (nothing before installation).
// Async-signal-safe; messages longer than 4,000 bytes are cut.
void write_panic_report(std::string_view message, std::string_view location);

}  // namespace zembra::crash
