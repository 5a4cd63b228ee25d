#pragma once
// The setup sequence: the one place where the running system is assembled. Registers every piece of
// managed state, opens the database, starts the backend boot thread and the background tasks.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/events.h"
#include "vault/folder_picker.h"
#include "platform/state.h"
#include "util/result.h"

namespace zembra::main {

class BackendSidecar;

struct SetupHost {
  platform::EventSink* events = nullptr;     // the application handle
  platform::StateRegistry* state = nullptr;  // managed state
  std::string ui_origin;                     // the UI's own origin (the backend admits it for CORS)
  std::function<void()> nudge_window;        // starts main::nudge_main_window; may be empty
  // Opens a file dialog on the window "main" and waits for it; empty when there is no window.
  vault::OpenFileDialog open_file_dialog;
  // Ends the event loop with an exit code (the application handle's exit); may be empty.
  std::function<void(int code)> exit_app;
  // Ends the event loop like exit_app, then runs `program` in place of this process; may be empty.
  std::function<void(const std::filesystem::path& program)> restart_app;
  // Closes the log file and opens it anew (after a wipe removed its folder); may be empty.
  std::function<void()> reopen_log;
  // Ends the window before an erase wipes (main::end_window_before_wipe); may be empty.
  std::function<void()> end_window;
};

// What setup leaves running that the exit path needs.
struct SetupResult {
  std::shared_ptr<BackendSidecar> backend;
  // False when the database stayed closed because its vault key is missing: setup then reports phase
  // "failed" with that text, registers nothing after the setup status and starts no background task;
  // the commands that need no database (the recovery escrow among them) still work.
  bool database_open = true;
};

// The start of the error text that keeps the program running with its database closed.
inline constexpr std::string_view kVaultKeyMissing = "VAULT_KEY_MISSING:";

// Registered by setup when the database stayed closed for want of its key: once the key is back (the
// recovery escrow's restore), reopen() opens the database and runs the rest of setup in this run, so
// every command works again. It runs at most once successfully; a failure is set as the final setup
// status ("VAULT_REOPEN: ...", which says to restart) and returned.
struct DatabaseReopen {
  std::function<Result<void>()> reopen;
};

// Runs the sequence once. Fatal start-up errors ("DB init failed: {}") come back as errors after the
// error file was written; the caller stops start-up with them.
Result<SetupResult> setup_app(SetupHost& host);

// Stops what setup started, for a normal end of the event loop: the model servers and the backend
// service, in that order (only processes this one started).
void stop_sidecars(SetupResult& running);

// The program's orderly end, after the event loop and the bridge have stopped: every background thread
// is told to end (platform/background.h), the sidecars are stopped, the threads are joined and the
// shared runtime is shut down, all within `limit`. False when something was still running at the
// limit (logged): the caller then ends the process without destroying what that work may still use.
bool end_background_work(SetupResult& running, std::chrono::milliseconds limit);

// "<temporary folder>/zembra-dbinit-error.log".
std::filesystem::path dbinit_error_file();

}  // namespace zembra::main
