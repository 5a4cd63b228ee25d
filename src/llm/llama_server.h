#pragma once
// llama-server, the local answer engine, started by us as a sidecar on the active model's GGUF file.
// ensure_llama_server is the one entry point: under a process-wide first-come-first-served lock it
// re-reads the wanted model and context size, leaves a healthy server alone when both are unchanged, and
// otherwise stops the server this program started, launches a new one, waits for /health and announces
// `model-loading` / `model-ready`, then starts the prompt-cache warm-up. The running-server record holds
// what the last healthy launch started. Only a server this process started is ever stopped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoints.h"
#include "llm/app_handle.h"
#include "llm/hardware_profile.h"
#include "llm/watchdog.h"
#include "platform/clock.h"
#include "util/fifo_mutex.h"

namespace zembra::llm::watchdog {

// The llama-server command line: --model, --port, --host 127.0.0.1, --ctx-size, --embedding, then
// --n-gpu-layers 20 (tier Mid) or 99 (tier High) and, for High with flash attention, --flash-attn on.
std::vector<std::string> build_llama_server_args(const std::string& gguf_path, const HardwareProfile& profile,
                                                 std::uint16_t port, std::uint32_t ctx_size);

}  // namespace zembra::llm::watchdog

namespace zembra::llm::model_manager {

// What the last launch of this process that ended healthy started.
struct RunningServer {
  std::string model;           // the Ollama-style name, e.g. "qwen2.5:3b"
  std::uint32_t ctx_size = 0;  // tokens
  bool operator==(const RunningServer&) const = default;
};

// The running-server record with the lock that guards it. `running` is empty before the first healthy
// launch and from the moment a restart begins until it ends healthy. Read or write it only under `lock`.
struct ServerRecord {
  util::FifoMutex lock;
  std::optional<RunningServer> running;
};

// The record, created empty on first use (thread-safely) and kept for the life of the process.
ServerRecord& server_record();
// The record when it was created, else nullptr (no launch has run in this process).
ServerRecord* existing_server_record();

// The context size of the running server: nullopt at once when no launch has run in this process;
// otherwise waits for the record's lock (a launch in progress finishes first) and gives the size when the
// record holds a server, else nullopt.
std::optional<std::uint32_t> running_ctx_size();

// The stored `llama_ctx_size` text; nullopt when no settings store is registered, the key is absent or the
// read fails.
std::optional<std::string> stored_ctx_setting(const AppHandle& app);

inline constexpr std::uint16_t kLlamaServerPort = 8080;
inline constexpr std::string_view kLlamaServerListenHost = "127.0.0.1";
// A development run starts in the build folder; its sidecars are in that folder's bin/.
inline constexpr std::string_view kDevelopmentFolder = "build";

// The timings of a launch and of the model-file look-up (production values by default; tests shorten them).
struct LaunchTimings {
  std::chrono::milliseconds pause_after_stop{1000};
  int health_attempts = 24;
  std::chrono::milliseconds health_pause{5000};    // before each health request
  std::chrono::milliseconds health_timeout{3000};  // per health request, also the probe of a running server
  int show_attempts = 5;
  std::chrono::milliseconds show_timeout{5000};
  std::chrono::milliseconds show_retry_pause{3000};
  std::chrono::milliseconds tags_timeout{5000};
};

struct LaunchOptions {
  LaunchTimings timings{};
  // The port on llama-server's command line: LLAMA_SERVER_URL's, where the health checks look (8080).
  std::uint16_t port = config::llama_server_port();
  std::filesystem::path bin_dir{};        // where the sidecar is found; empty: bin/ beside the program
  // The prompt-cache warm-up, run as a detached task after each healthy launch (setup passes the chat
  // system prompt's and the rewrite prompt's); empty: none.
  std::function<void()> warm_up{};
};

// Checks llama-server and (re)starts it when needed; blocks until done and never fails: the outcome shows
// in the record, the events and the log. Every check and launch of the process runs under the record's lock.
void ensure_llama_server(const AppHandle& app);
void ensure_llama_server(const AppHandle& app, const LaunchOptions& options);

// One launch (only under the record's lock): true when the started server answered /health.
bool start_llama_server(const AppHandle& app, const std::string& model, std::uint32_t ctx_size,
                        const LaunchOptions& options = {});

// The GGUF file of `model` in the model server's store: the first "FROM <existing path>" line of its
// /api/show modelfile, else (after the tries) its /api/tags digest as a blob under
// $HOME/.ollama/models/blobs. nullopt when neither gives an existing file. Pauses go through `clock`.
std::optional<std::string> resolve_gguf_path(std::string_view model, const LaunchTimings& timings = {},
                                             platform::Clock& clock = platform::real_clock());

// Logs one output event of llama-server; returns false when the channel is finished (the process ended).
bool forward_llama_server_output(const watchdog::OutputEvent& event);

// Removes a "\\?\" prefix in front of a drive letter ("\\?\C:\app" -> "C:\app"); anything else unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Where llama-server runs and what leads its PATH: `cwd`/bin when `cwd` is the development build folder,
// else `bin_dir` (the sidecars beside the program), else `cwd`.
std::filesystem::path sidecar_directory(const std::filesystem::path& cwd,
                                        const std::filesystem::path& bin_dir);

// Stops the llama-server this process started, if it still runs (SIGKILL, then waits for it to end).
// Returns true when one was stopped.
bool stop_started_llama_server();

}  // namespace zembra::llm::model_manager
