#include "network/p2p.h"

namespace zembra::p2p {

std::string server_addr(const P2pServerState& state) {
  std::lock_guard lock(state.mu);
  return state.server_addr.value_or(std::string());
}

}  // namespace zembra::p2p
