/*
 * Passes one Dispatcher through the registration function of each subsystem in turn, so all
 * bodies, states and readers end up on the same object. Several of these functions bind the same
 * state name, such as DbPool, so repeated binding has to stay acceptable.
 */
#include "app/commands.h"

namespace zembra::main {

// One line per subsystem that binds command bodies.
void register_all_commands(Dispatcher& d) {
  register_app_commands(d);
  register_identity_commands(d);
  register_escrow_commands(d);
  register_backup_commands(d);
  register_db_commands(d);
  register_llm_commands(d);
  register_config_commands(d);
  register_embed_commands(d);
  register_vault_commands(d);
  register_agent_commands(d);
  register_network_commands(d);
  register_offline_queue_commands(d);
  register_chat_commands(d);
  register_learning_commands(d);
  register_query_commands(d);
  register_web_commands(d);
  register_connector_commands(d);
  register_cloud_commands(d);
  register_system_commands(d);
  register_diagnostics_commands(d);
}

}  // namespace zembra::main
