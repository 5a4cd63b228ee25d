#pragma once
// Required models and model pulls: the model check that keeps the needed models in the model server
// (started by the watchdog), the one pull procedure with its progress events, and the single-flight
// flag shared by the check and the download_bootstrap_model command.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/app_handle.h"
#include "platform/events.h"
#include "util/result.h"

namespace zembra::llm::model_manager {

inline constexpr std::string_view kFirstRequiredModel = "qwen2.5:3b";
inline constexpr std::string_view kEmbeddingModel = "nomic-embed-text";
inline constexpr const char* kPullBusy = "A model pull is already in progress. Please wait.";
inline constexpr const char* kServerNotRunning =
    "Ollama is not running. Please ensure Ollama is installed and running, then restart ZEMBRA.";
inline constexpr const char* kStreamUnconfirmed = "Pull stream ended without confirmation. Check Ollama logs.";

// The one flag set while a model pull runs. Registered once as managed state; the watchdog's tasks and
// the command share it by reference counting. Taking it is a try-lock: a busy taker gives up at once.
class ModelPullLock {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  ModelPullLock() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  const Flag& flag() const { return flag_; }

 private:
  Flag flag_;
};

// Takes the flag (clear -> set in one atomic step); false when it was already set.
bool try_take_pull_flag(std::atomic<bool>& flag);

// Holds a taken flag and clears it when it goes, however the holder ends.
class PullFlagGuard {
 public:
  explicit PullFlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  ~PullFlagGuard() { release(); }
  PullFlagGuard(const PullFlagGuard&) = delete;
  PullFlagGuard& operator=(const PullFlagGuard&) = delete;
  void release();

 private:
  std::atomic<bool>* flag_;
};

// "qwen2.5:3b", the active model when it differs, "nomic-embed-text".
std::vector<std::string> required_models(std::string_view active_model);
// Installed when some installed name equals `wanted` or is `wanted` followed by ":" and a tag.
bool model_is_installed(const std::vector<std::string>& installed, std::string_view wanted);
std::vector<std::string> missing_models(const std::vector<std::string>& required,
                                        const std::vector<std::string>& installed);
// The text "name" of each element of a listing's "models" array, in order.
std::vector<std::string> collect_model_names(const nlohmann::json& models);

// GET {ollama_host}/api/tags within 5 s: the installed names, or nullopt when the server did not answer
// usably (which differs from an empty list).
std::optional<std::vector<std::string>> list_installed_models();

// Splits a pull reply into lines as it arrives and turns each into a progress payload.
class PullStreamReader {
 public:
  enum class State { Reading, Succeeded, Failed };
  using OnProgress = std::function<void(const nlohmann::json& payload)>;
  PullStreamReader(std::string model, OnProgress on_progress);

  // Handles every complete line of the buffer; bytes after the last line feed wait for the next chunk.
  State feed(std::string_view chunk);
  State state() const { return state_; }
  const std::string& error() const { return error_; }  // "OLLAMA_PULL_ERR: ..." once Failed

 private:
  void handle_line(std::string_view raw);
  std::string model_;
  OnProgress on_progress_;
  std::string buffer_;
  State state_ = State::Reading;
  std::string error_;
};

// One pull: POST {ollama_host}/api/pull {"name", "stream": true} within 3600 s, a
// `model-download-progress` event per handled line through `window` (when not null).
Result<void> pull_model(platform::EventSink* window, const std::string& model);

// One `model-download-progress` event with this status, completed 0, total 0, done false.
void emit_pull_progress(platform::EventSink* window, const std::string& model, const std::string& status);

// The model check ("first-boot" or "recovery"): pulls what is missing (3 verified attempts each), alerts
// about a model that stayed missing ("governor-alert" MODEL_PULL_FAILED with `error`, the last attempt's
// own failure text, so the UI can say what went wrong), releases the flag, then runs the llama-server check. Skipped at once
// (without the llama-server check) when another pull holds the flag.
void ensure_required_models(const AppHandle& app, const ModelPullLock::Flag& flag, std::string_view label);

// The download_bootstrap_model command: waits up to about a minute for the server, then pulls `model`.
Result<void> download_bootstrap_model(const AppHandle& app, const ModelPullLock& lock, const std::string& model);

}  // namespace zembra::llm::model_manager
