// Local model runtime commands with their bodies in llm/.
#include "app/commands.h"
#include "app/llm_runtime.h"
#include "db/pool.h"
#include "llm/hardware_profile.h"
#include "llm/model_commands.h"
#include "llm/required_models.h"
#include "llm/watchdog.h"
#include "system_commands/readiness.h"

namespace zembra::main {

void register_llm_commands(Dispatcher& d) {
  // Runs as a task; ignores any payload; never fails.
  d.bind("get_accel_profile", [](const Args&, Context&) -> Result<Reply> {
    return llm::watchdog::to_json(llm::watchdog::detect_hardware_profile());
  });

  d.bind_state<llm::model_manager::ModelPullLock>("ModelPullLock");
  d.bind("download_bootstrap_model", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = llm::model_manager::download_bootstrap_model(llm_app_handle(ctx.state, &ctx.events),
                                                          ctx.state.get<llm::model_manager::ModelPullLock>(),
                                                          a.text("model"));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  // Never fails: the reply says whether a server was running or was started.
  d.bind("launch_ollama_if_needed", [](const Args&, Context&) -> Result<Reply> {
    return llm::watchdog::launch_ollama_if_needed();
  });
  // Measures only; never fails.
  d.bind("check_system_readiness", [](const Args&, Context&) -> Result<Reply> {
    return system_commands::check_system_readiness();
  });

  // The model commands. Their error texts go to the UI without a code prefix.
  namespace mm = llm::model_manager;
  d.bind("get_active_model", [](const Args&, Context& ctx) -> Result<Reply> {
    return mm::get_active_model(ctx.state.get<db::DbPool>());
  });
  d.bind("list_local_models", [](const Args&, Context&) -> Result<Reply> {
    auto r = mm::list_local_models();
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  });
  d.bind("set_active_model", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = mm::set_active_model(llm_app_handle(ctx.state, &ctx.events), ctx.state.get<db::DbPool>(), a.text("model"));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("delete_local_model", [](const Args& a, Context&) -> Result<Reply> {
    auto r = mm::delete_local_model(a.text("name"));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });

  // The context-window commands. get_context_window may wait while llama-server is being launched.
  d.bind("get_context_window", [](const Args&, Context& ctx) -> Result<Reply> {
    return mm::get_context_window(llm_app_handle(ctx.state, &ctx.events));
  });
  d.bind("set_context_window", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = mm::set_context_window(llm_app_handle(ctx.state, &ctx.events), ctx.state.get<db::DbPool>(), a.text("value"));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(*r);
  });
}

}  // namespace zembra::main
