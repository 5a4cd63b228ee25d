#include "app/commands.h"
#include "config/commands.h"
#include "embed/commands.h"

namespace zembra::main {

// One line per subsystem that binds command bodies.
void register_all_commands(Dispatcher& d) {
  register_app_commands(d);
  register_identity_commands(d);
  register_escrow_commands(d);
  register_backup_commands(d);
  register_db_commands(d);
  register_llm_commands(d);
  config::register_commands(d);
  onnx_embed::register_commands(d);
}

}  // namespace zembra::main
