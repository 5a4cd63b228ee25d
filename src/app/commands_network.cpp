// The peer file server's commands.
#include "app/commands.h"
#include "network/p2p.h"

namespace zembra::main {

void register_network_commands(Dispatcher& d) {
  d.bind_state<p2p::P2pServerState>("P2pServerState");

  d.bind("p2p_server_addr", [](const Args&, Context& ctx) -> Result<Reply> {
    return nlohmann::json(p2p::server_addr(ctx.state.get<p2p::P2pServerState>()));
  });
}

}  // namespace zembra::main
