/*
 * Builds the handle through which the model runtime reaches events, settings and the llama-server
 * check, and gives one to the watchdog's background task. The settings callbacks look the pool up
 * at each call, so a handle may be built before the database is registered. The launcher is looked
 * up once, while the handle is built.
 */
#include "app/llm_runtime.h"

#include <memory>

#include "config/store.h"
#include "db/database.h"
#include "llm/llama_server.h"
#include "llm/required_models.h"
#include "llm/watchdog.h"
#include "orchestrator/rewrite_prompt.h"
#include "platform/background.h"
#include "query/pipeline_prompts.h"

namespace zembra::main {

void warm_prompt_cache() {
  query::pipeline::warm_system_prompt_cache();
  orchestrator::warm_rewrite_prompt_cache();
}

llm::AppHandle llm_app_handle(platform::StateRegistry& state, platform::EventSink* events) {
  llm::AppHandle app;
  app.main_window = [events] { return events; };
  auto reader = std::make_shared<llm::SettingsReader>(
      [&state](std::string_view key) -> Result<std::optional<std::string>> {
        auto* pool = state.try_get<db::DbPool>();
        if (!pool) return std::nullopt;
        return config::read_config_value(*pool, key);
      });
  // Copies of the handle share one reader, but state is held by reference and must outlive them
  // all.
  app.settings = [&state, reader]() -> const llm::SettingsReader* {
    return state.try_get<db::DbPool>() ? reader.get() : nullptr;
  };
  // The model check and the settings changes end in the llama-server check; the launcher gets a copy of the
  // handle without this hook.
  if (const auto* launcher = state.try_get<LlamaServerLauncher>()) {
    // The options are copied too, so a later change to the launcher does not reach this handle.
    app.ensure_llama_server = [launcher_app = app, options = launcher->options] {
      llm::model_manager::ensure_llama_server(launcher_app, options);
    };
  }
  return app;
}

void start_model_watchdog(platform::StateRegistry& state, platform::EventSink* events) {
  llm::watchdog::WatchdogDeps deps;
  deps.app = llm_app_handle(state, events);
  deps.pull_flag = state.get<llm::model_manager::ModelPullLock>().flag();
  deps.sidecar = llm::watchdog::platform_sidecars();
  // The lambda is mutable because its body moves deps out, which makes it good for one run.
  platform::background().spawn("model watchdog", [deps = std::move(deps)]() mutable {
    llm::watchdog::ensure_ollama_running(std::move(deps));
  });
}

}  // namespace zembra::main
