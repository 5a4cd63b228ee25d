// The device network's commands: the peer file server's address, the direct connection by address and
// the organisation id.
#include "app/commands.h"
#include "network/direct_connect.h"
#include "network/p2p.h"
#include "node/node_identity.h"

namespace zembra::main {

void register_network_commands(Dispatcher& d) {
  d.bind_state<p2p::P2pServerState>("P2pServerState");

  d.bind("p2p_server_addr", [](const Args&, Context& ctx) -> Result<Reply> {
    return nlohmann::json(p2p::server_addr(ctx.state.get<p2p::P2pServerState>()));
  });

  d.bind_task("connect_direct_ip", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto r = co_await network::connect_direct_ip(&ctx.events, a.text("ip"), static_cast<std::uint16_t>(a.integer("port")),
                                                 &ctx.runtime);
    if (!r) co_return std::unexpected(r.error());
    co_return Reply(nullptr);
  });

  // A database read (and a first write), on the blocking pool.
  d.bind("get_org_id", [](const Args&, Context& ctx) -> Result<Reply> {
    return nlohmann::json(peer_sync::get_or_create_org_id(ctx.state.get<db::DbPool>()));
  });
}

}  // namespace zembra::main
