// Local model runtime commands with their bodies in llm/.
#include "app/commands.h"
#include "llm/hardware_profile.h"

namespace zembra::main {

void register_llm_commands(Dispatcher& d) {
  // Runs as a task; ignores any payload; never fails.
  d.bind("get_accel_profile", [](const Args&, Context&) -> Result<Reply> {
    return llm::watchdog::to_json(llm::watchdog::detect_hardware_profile());
  });
}

}  // namespace zembra::main
