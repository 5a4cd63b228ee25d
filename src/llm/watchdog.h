#pragma once
// The model-server watchdog: keeps the Ollama-compatible model server answering for the life of the
// process. At start it leaves a healthy server alone (a user's own server included) and clears a stale one
// of ours; then, every 30 s, it probes the model server and llama-server, starts our server as a sidecar
// when it does not answer (3 attempts, then a give-up report), starts the model check when the server
// answers, and tells the UI whether llama-server is ready.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/app_handle.h"
#include "llm/required_models.h"
#include "util/result.h"

namespace zembra::llm::watchdog {

// The sidecar the watchdog starts, and the argument it passes.
inline constexpr std::string_view kSidecarName = "ollama";
inline constexpr std::string_view kSidecarArg = "serve";
// The executable our bundle ships under bin/ for that sidecar name.
inline constexpr std::string_view kModelServerExecutable = "zembra-model-server";
// llama-server, shipped under bin/ by that name (started by llm::model_manager::ensure_llama_server).
inline constexpr std::string_view kLlamaServerSidecar = "llama-server";

// One event of a spawned server's output channel.
struct OutputEvent {
  enum class Kind { Line, Error, Terminated };
  Kind kind = Kind::Line;
  std::string bytes;              // Line: one line of stdout or stderr, without its line feed
  std::optional<int> exit_code;   // Terminated: the code the process reported, if any
};

// Logs one output event; returns false when the channel is finished (the process ended).
bool forward_ollama_output(const OutputEvent& event);

// What the watchdog needs of the platform's sidecar facility.
struct SidecarFacility {
  // Finds the shipped executable for a sidecar name; the error is a description for the log.
  std::function<Result<std::filesystem::path>(std::string_view name)> resolve;
  // Starts it with these arguments, its output delivered to forward_ollama_output; the process keeps
  // running after the call (nobody waits for it here).
  std::function<Result<void>(const std::filesystem::path& exe, const std::vector<std::string>& args)> spawn;
};

// The sidecar facility over bin/ beside the program (or `bin_dir`): "ollama" is our model server
// (bin/zembra-model-server), "llama-server" is bin/llama-server (resolve only; its launcher spawns it). A
// started model server is recorded in a PID file in the runtime folder so that the next start can clear it
// if it hangs, and is among platform::process::started_pids() for the exit.
SidecarFacility platform_sidecars(std::filesystem::path bin_dir = {});

// Stops a server that an earlier run of ours started and that is still around (the recorded PID, only
// when its executable is our model server and it runs as this user): SIGTERM, then SIGKILL. Nothing else
// is ever signalled. The watchdog's start runs it first, whether a server answers or not.
void clear_stale_model_server(const std::filesystem::path& bin_dir = {});

struct WatchdogDeps {
  AppHandle app;
  model_manager::ModelPullLock::Flag pull_flag;
  SidecarFacility sidecar;
  // The start-up clearing of a stale server (default: clear_stale_model_server()).
  std::function<void()> clear_stale_server;
  // Starts the model check with the label "first-boot" or "recovery" (default: run_first_boot_check /
  // run_recovery_check as detached tasks).
  std::function<void(std::string_view label)> start_model_check;
  // Set to end ensure_ollama_running after the current cycle (application shutdown).
  const std::atomic<bool>* stop = nullptr;
};

class Watchdog {
 public:
  explicit Watchdog(WatchdogDeps deps);

  void start_up();  // the start-up probe (and the clearing of a stale server when nothing answers)
  void cycle();     // one cycle, ending with the 30 s pause

  std::uint8_t spawn_attempts() const { return spawn_attempts_; }
  bool first_boot_started() const { return first_boot_started_; }
  bool failure_reported() const { return failure_reported_; }

 private:
  void spawn_attempt(platform::EventSink* window);
  WatchdogDeps d_;
  std::uint8_t spawn_attempts_ = 0;
  bool first_boot_started_ = false;
  bool failure_reported_ = false;
};

// The watchdog task: start-up, then cycles until deps.stop is set or the program's end begins.
void ensure_ollama_running(WatchdogDeps deps);

void run_recovery_check(const AppHandle& app, const model_manager::ModelPullLock::Flag& pull_flag);
void run_first_boot_check(const AppHandle& app, const model_manager::ModelPullLock::Flag& pull_flag);

// The launch_ollama_if_needed command: {"running": port answered, "launched": a server was started}. The
// default target is OLLAMA_HOST's address (127.0.0.1:11434 when unset).
struct LaunchTarget {
  std::string host = "127.0.0.1";
  int port = 11434;
  // Programs tried in order: our shipped model server beside the program, then "ollama" on PATH.
  std::vector<std::filesystem::path> programs;
};
LaunchTarget default_launch_target();
nlohmann::json launch_ollama_if_needed(const LaunchTarget& target = default_launch_target());

}  // namespace zembra::llm::watchdog
