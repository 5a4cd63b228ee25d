#include "network/p2p.h"

#include "platform/paths.h"

namespace zembra::p2p {

std::string server_addr(const P2pServerState& state) {
  std::lock_guard lock(state.mu);
  return state.server_addr.value_or(std::string());
}

std::filesystem::path receive_folder() { return platform::paths::runtime_dir() / "zembra_p2p_recv"; }

}  // namespace zembra::p2p
