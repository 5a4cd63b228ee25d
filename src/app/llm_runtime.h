#pragma once
// The model runtime's view of the running application (window events, settings, detached tasks) and
// the start of its watchdog.
#include "llm/app_handle.h"
#include "llm/llama_server.h"
#include "platform/events.h"
#include "platform/state.h"

namespace zembra::main {

// Registered by setup: the runtime's llama-server check (llm::model_manager::ensure_llama_server with these
// options). A dispatcher without it (tests of the commands alone) leaves the check out.
struct LlamaServerLauncher {
  llm::model_manager::LaunchOptions options{};
};

// The prompt-cache warm-up after a healthy launch of llama-server: the chat system prompt, then the rewrite
// prompt.
void warm_prompt_cache();

// Events go to `events` (the window "main"; null: none); settings come from the registered DbPool, or
// built-in defaults while none is registered; the llama-server check runs the registered LlamaServerLauncher.
llm::AppHandle llm_app_handle(platform::StateRegistry& state, platform::EventSink* events);

// Starts llm::watchdog::ensure_ollama_running on a thread of platform::background() (it ends when the
// program's end begins), sharing the registered ModelPullLock. The server it starts is stopped at exit with
// llm::watchdog::clear_stale_model_server() (only our own recorded server).
void start_model_watchdog(platform::StateRegistry& state, platform::EventSink* events);

}  // namespace zembra::main
