/*
 * Supervises the Ollama server from one loop: ensure_ollama_running builds a Watchdog, calls
 * start_up once and then repeats cycle until told to stop. A cycle probes both servers, then
 * starts a model check, tries to spawn the sidecar or reports giving up, and ends with a status
 * event and a pause. What it chooses depends on the spawn count and two flags that start_up resets
 * and later cycles carry forward. Model checks are handed to app.spawn by default and share the
 * pull flag with the cycle.
 */
#include "llm/watchdog.h"

#include <chrono>

#include "config/endpoints.h"
#include "llm/llama_api.h"
#include "llm/ollama_api.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace zembra::llm::watchdog {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "llm::watchdog";
constexpr auto kStartupProbeTimeout = 3s;
constexpr auto kCycleProbeTimeout = 5s;
constexpr auto kAfterKillPause = 2s;
constexpr std::uint8_t kSpawnAttempts = 3;
constexpr auto kBackOff = 5s;
constexpr auto kCyclePause = 30s;

bool model_server_answers(std::chrono::milliseconds timeout) {
  auto res = ollama_api::tags(config::ollama_host(), timeout);
  return res && res->ok();
}

}  // namespace

bool forward_ollama_output(const OutputEvent& event) {
  switch (event.kind) {
    case OutputEvent::Kind::Line:
      log::debug(kLog, "[OLLAMA] {}", utf8::to_valid_lossy(event.bytes));
      return true;
    // An output error is dropped without ending the channel; only termination returns false.
    case OutputEvent::Kind::Error:
      return true;
    case OutputEvent::Kind::Terminated:
      log::info(kLog, "[OLLAMA] process exited (code {})", platform::process::exit_status_text(event.exit_code));
      return false;
  }
  return false;
}

void run_recovery_check(const AppHandle& app, const model_manager::ModelPullLock::Flag& pull_flag) {
  model_manager::ensure_required_models(app, pull_flag, "recovery");
}

void run_first_boot_check(const AppHandle& app, const model_manager::ModelPullLock::Flag& pull_flag) {
  model_manager::ensure_required_models(app, pull_flag, "first-boot");
}

Watchdog::Watchdog(WatchdogDeps deps) : d_(std::move(deps)) {
  // The flag must exist before the default model check is built below, because that lambda copies
  // it and cycle reads the same one.
  if (!d_.pull_flag) d_.pull_flag = model_manager::ModelPullLock().flag();
  if (!d_.clear_stale_server) d_.clear_stale_server = [] { clear_stale_model_server(); };
  if (!d_.start_model_check) {
    // Copies of app and flag are captured, not this, so a running check does not depend on the
    // Watchdog's lifetime.
    d_.start_model_check = [app = d_.app, flag = d_.pull_flag](std::string_view label) {
      if (label == "recovery")
        app.spawn([app, flag] { run_recovery_check(app, flag); });
      else
        app.spawn([app, flag] { run_first_boot_check(app, flag); });
    };
  }
}

void Watchdog::start_up() {
  // A server of ours that an earlier run left (it belongs to no running program) is stopped whether it
  // answers or not; a server that is not ours (the user's own) is kept when it answers.
  d_.clear_stale_server();
  if (model_server_answers(kStartupProbeTimeout)) {
    log::info(kLog, "[WATCHDOG] Existing Ollama healthy — preserving warm model (skip kill).");
  } else {
    log::info(kLog, "[WATCHDOG] No healthy Ollama found — clearing any stale process…");
    d_.app.time().sleep_for(kAfterKillPause);
  }
  spawn_attempts_ = 0;
  first_boot_started_ = false;
  failure_reported_ = false;
}

void Watchdog::cycle() {
  platform::EventSink* window = d_.app.window();
  const bool ollama_healthy = model_server_answers(kCycleProbeTimeout);
  const bool llama_healthy = llama_api::is_healthy(config::llama_server_url(), kCycleProbeTimeout);

  if (ollama_healthy) {
    failure_reported_ = false;
    // A model check ends by running the llama-server step, so a llama-server that is down is a
    // reason to start one. While a pull holds the flag a new check would only be skipped, so none
    // is started.
    const bool needs_recovery = !llama_healthy && !d_.pull_flag->load();
    // A count above 0 means the server answers after we tried to spawn it. If the first cycle
    // spawns and the second gets an answer, the check runs as "recovery", and setting
    // first_boot_started_ keeps a "first-boot" check from following.
    if (needs_recovery || spawn_attempts_ > 0) {
      spawn_attempts_ = 0;
      first_boot_started_ = true;
      d_.start_model_check("recovery");
    } else if (!first_boot_started_) {
      first_boot_started_ = true;
      d_.start_model_check("first-boot");
    }
  } else if (failure_reported_) {
    // Given up: nothing more until the server is seen answering again.
  } else if (spawn_attempts_ >= kSpawnAttempts) {
    // Reached one cycle after the third attempt, so the last spawn also had the cycle pause in
    // which to come up. The flag keeps the report from repeating in every cycle.
    log::error(kLog, "[WATCHDOG] Ollama failed to start after 3 attempts — giving up");
    failure_reported_ = true;
    if (window) {
      window->emit("system-error", {{"kind", "OLLAMA_BOOT_FAIL"},
                                    {"reason", "spawn failed after 3 attempts"},
                                    {"attempts", spawn_attempts_}});
      window->emit("governor-alert",
                   {{"kind", "MODEL_UNAVAILABLE"},
                    {"message",
                     "Ollama failed to start after 3 attempts. Ensure Ollama is installed or the bundled binary "
                     "is intact."}});
    }
  } else {
    spawn_attempt(window);
  }

  // Sent in each cycle, even after giving up on Ollama, and based only on the llama-server probe
  // made at the cycle's start.
  if (window) window->emit("system-status", nlohmann::json(llama_healthy ? "READY" : "STABILIZING"));
  d_.app.time().sleep_for(kCyclePause);
}

void Watchdog::spawn_attempt(platform::EventSink* window) {
  // The count still holds the attempts already made, so 2 means the third is about to start.
  if (spawn_attempts_ == 2) {
    log::warn(kLog, "[WATCHDOG] ollama: 3rd spawn attempt — waiting 5 s back-off");
    d_.app.time().sleep_for(kBackOff);
  }
  log::info(kLog, "[WATCHDOG] Spawning ollama sidecar (attempt {})…", spawn_attempts_ + 1);
  auto exe = d_.sidecar.resolve ? d_.sidecar.resolve(kSidecarName)
                                : Result<std::filesystem::path>(fail("no sidecar facility"));
  if (!exe) {
    log::error(kLog, "[WATCHDOG] ollama sidecar not found in bundle: {}", exe.error().message);
    if (window)
      window->emit("governor-alert", {{"kind", "MODEL_UNAVAILABLE"},
                                      {"message", "Ollama sidecar binary missing from installation: " +
                                                      exe.error().message}});
    // A sidecar that cannot be resolved gives up at once, without using up attempts. Only a server
    // seen answering clears this.
    failure_reported_ = true;
    return;
  }
  auto spawned = d_.sidecar.spawn(*exe, {std::string(kSidecarArg)});
  if (!spawned)
    log::error(kLog, "[WATCHDOG] ollama spawn failed (attempt {}): {}", spawn_attempts_ + 1, spawned.error().message);
  // Failed and successful spawns both count, since a started process proves itself only by
  // answering a later probe, which resets the count.
  ++spawn_attempts_;
}

void ensure_ollama_running(WatchdogDeps deps) {
  // Copied out before deps is moved from. The flag it points to must outlive the loop.
  const std::atomic<bool>* stop = deps.stop;
  Watchdog w(std::move(deps));
  w.start_up();
  while (!(stop && stop->load()) && !platform::stopping()) w.cycle();
}

}  // namespace zembra::llm::watchdog
