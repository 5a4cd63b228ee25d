#pragma once
// llama-server, the local answer engine, started by us as a sidecar on the active model's GGUF file.
// ensure_llama_server is the one entry point: under a process-wide first-come-first-served lock it
// re-reads the wanted model and context size, leaves a healthy server alone when both are unchanged, and
// otherwise stops the server this program started, launches a new one, waits for /health and announces
// `model-loading` / `model-ready`. The running-server record holds what the last healthy launch started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/app_handle.h"
#include "util/fifo_mutex.h"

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

// Checks llama-server and (re)starts it when needed; blocks until done and never fails: the outcome shows
// in the record, the events and the log. Every check and launch of the process runs under the record's lock.
void ensure_llama_server(const AppHandle& app);
void ensure_llama_server(const AppHandle& app, const LaunchTimings& timings);

}  // namespace zembra::llm::model_manager
