#pragma once
// The backend service supervisor: unpacks backend.zip, gives the service its secrets and settings,
// collects its output in backend.log and starts it again after each exit (at most 10 starts a run).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace zembra::main {

// Writes the line and a line feed to standard output and appends it to `file`; failures are ignored.
void boot_log(const std::filesystem::path& file, std::string_view line);

// The service's JWT signing secret: the credential entry "backend-jwt-secret" (trimmed, at least 32 bytes),
// else a legacy ".jwt_secret" in `backend_data_dir` moved into the entry, else 48 new random bytes in hex.
std::string load_or_create_jwt_secret(const std::filesystem::path& backend_data_dir);

// "[backend terminated] code=Some(1) signal=None\n".
std::string termination_line(const platform::process::Exit& exit);

struct BackendSidecarOptions {
  std::filesystem::path app_data_dir;   // empty: "Could not resolve the app data folder."
  std::filesystem::path resources_dir;  // empty: "Could not resolve the app resource folder."
  std::filesystem::path sidecar;        // bin/zembra-backend
  std::filesystem::path boot_log;       // <temporary folder>/zembra-backend-boot.log
  std::string local_secret;             // ZEMBRA_LOCAL_SECRET
  std::function<std::string()> chat_model;  // the active chat model (read once per run)
  std::function<void(std::string_view phase, std::string_view detail)> status;
  // Variables set after the service's own list (e.g. the UI origin the service admits for CORS).
  std::vector<std::pair<std::string, std::string>> extra_env;
  int max_starts = 10;
  std::chrono::milliseconds restart_pause{3000};
};

// Runs the boot sequence on the calling thread until the service is given up on or stop() is called.
class BackendSidecar {
 public:
  explicit BackendSidecar(BackendSidecarOptions options);
  void run();
  // Stops the running service (if this supervisor started it) and ends the restart loop; returns once
  // run() has ended (at most kStopWait after the service), so that nothing of the supervisor writes in the
  // data folder afterwards. A run() that had not begun then does nothing.
  void stop();
  static constexpr std::chrono::seconds kStopWait{10};
  std::optional<pid_t> running_pid() const;

 private:
  void status(std::string_view phase, std::string_view detail);
  void log(std::string_view line);
  bool stopping() const { return stopping_.load(); }

  BackendSidecarOptions opt_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::condition_variable wake_cv_;  // the restart pause
  bool running_ = false;  // run() has begun and not ended
  std::shared_ptr<platform::process::Child> child_;
};

// The service's PID file in its data folder.
inline constexpr const char* kBackendPidFile = "zembra-backend.pid";

// Stops a backend left over from an earlier run: the PID in `pid_file` is signalled only when that process
// runs as this user a service started from `backend_data_dir`. Returns true when one was stopped.
bool stop_stale_backend(const std::filesystem::path& pid_file, const std::filesystem::path& backend_data_dir);

// Every backend left over from an earlier run of this installation: the one its PID file names and the one
// listening on `port` (its PID file may be gone), each only when it runs as this user a service started from
// `backend_data_dir`; SIGTERM, SIGKILL after 3 s. Setup runs it before anything touches `backend_data_dir`.
// Returns how many were stopped.
int stop_stale_backends(const std::filesystem::path& backend_data_dir, int port);

}  // namespace zembra::main
