#pragma once
// The setup sequence: the one place where the running system is assembled. Registers every piece of
// managed state, opens the database, starts the backend boot thread and the background tasks.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/events.h"
#include "platform/state.h"
#include "util/result.h"

namespace zembra::main {

class BackendSidecar;

struct SetupHost {
  platform::EventSink* events = nullptr;     // the application handle
  platform::StateRegistry* state = nullptr;  // managed state
  std::string ui_origin;                     // the UI's own origin (the backend admits it for CORS)
  std::function<void()> nudge_window;        // starts main::nudge_main_window; may be empty
};

// What setup leaves running that the exit path needs.
struct SetupResult {
  std::shared_ptr<BackendSidecar> backend;
};

// Runs the sequence once. Fatal start-up errors ("DB init failed: {}") come back as errors after the
// error file was written; the caller stops start-up with them.
Result<SetupResult> setup_app(SetupHost& host);

// Stops what setup started, for a normal end of the event loop: the model servers and the backend
// service, in that order (only processes this one started).
void stop_sidecars(SetupResult& running);

// "<temporary folder>/zembra-dbinit-error.log".
std::filesystem::path dbinit_error_file();

}  // namespace zembra::main
