// Local model runtime commands with their bodies in llm/.
#include "app/commands.h"
#include "app/llm_runtime.h"
#include "llm/hardware_profile.h"
#include "llm/required_models.h"
#include "llm/watchdog.h"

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
}

}  // namespace zembra::main
