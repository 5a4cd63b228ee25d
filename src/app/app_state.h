#pragma once
// The managed application state that command handlers receive.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "context_builder/context_builder.h"
#include "governor/governor.h"
#include "orchestrator/orchestrator.h"
#include "vault/folder_picker.h"
#include "network/discovery.h"
#include "network/p2p.h"

namespace zembra::main {

struct AppState {
  std::shared_ptr<governor::Governor> governor = std::make_shared<governor::Governor>();
  // The one Orchestrator of the process behind its lock (set by setup).
  orchestrator::OrchestratorHandle orchestrator;
  // The context builder's token budget, fixed at start-up by the GPU tier.
  std::uint64_t context_token_budget = context_builder::kSmallBudget;
  // LAN discovery: the mDNS daemon's slot, the map of resolved services, the master flag (set by setup).
  std::shared_ptr<network::LanDiscovery> discovery = network::new_service_map();
};

using p2p::P2pServerState;

// Ends the program with an exit code (the application handle's exit): the orderly end follows.
struct AppExit {
  std::function<void(int code)> exit;
  // Ends the program the same way, then runs `program` in its place with the same arguments.
  std::function<void(const std::filesystem::path& program)> restart;
};

// The erase's wipe at once, once the database pool is closed: the backend service is stopped, then the
// program deletes what it can with the same full scope as the wipe at the start (the marker stays as the
// fallback for whatever is left).
struct EraseWipe {
  std::function<void()> run;
};

// The main window's file dialog for the vault folder picker; empty in headless runs.
struct FolderDialogHost {
  vault::OpenFileDialog open;
};

}  // namespace zembra::main
