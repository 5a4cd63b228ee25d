#pragma once
// This node's role in its organisation: "master" once it has announced the master service over mDNS
// during this run, "client" otherwise. Nothing is stored, so every start begins as a client.
//
//   system_commands::get_node_status(*state.discovery);      // "client"
//   auto r = system_commands::promote_to_master(*state.discovery);   // the registration's own text on failure
#include <string>

#include "network/discovery.h"
#include "util/result.h"

namespace zembra::system_commands {

// "master" when the discovery handle's flag is set, else "client" (a plain atomic read, no lock).
std::string get_node_status(const network::LanDiscovery& discovery);

// Announces the master service on port 3002. On failure the registration's error text comes back
// unchanged ("mDNS daemon not yet initialised" before discovery has started) and the role stays as it
// was. No event is sent.
Result<void> promote_to_master(network::LanDiscovery& discovery);

}  // namespace zembra::system_commands
