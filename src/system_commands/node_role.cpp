/*
 * Reads the role from the discovery handle's master flag, and promotes by passing that handle to
 * the service registration.
 */
#include "system_commands/node_role.h"

namespace zembra::system_commands {

std::string get_node_status(const network::LanDiscovery& discovery) {
  return discovery.is_master.load() ? "master" : "client";
}

Result<void> promote_to_master(network::LanDiscovery& discovery) {
  return network::register_master_service(discovery, network::kMasterPort);
}

}  // namespace zembra::system_commands
