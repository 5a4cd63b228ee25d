// The device network's commands: the peer file server and file requests to a peer, the direct connection
// by address, this node's id, the organisation id, and the sync status and peers.
#include "app/commands.h"
#include "network/direct_connect.h"
#include "network/p2p.h"
#include "node/node_identity.h"
#include "node/receive_folder.h"
#include "peer_sync/service.h"
#include "util/utf8.h"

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

  // The user's server takes files from the organisation's devices only (they prove its key).
  d.bind("p2p_start_server", [](const Args& a, Context& ctx) -> Result<Reply> {
    const auto key = p2p::transfer_key(peer_sync::get_or_create_org_id(ctx.state.get<db::DbPool>()));
    auto addr = p2p::p2p_start_server(ctx.state.get<p2p::P2pServerState>(), key, a.text("destDir"));
    if (!addr) return std::unexpected(addr.error());
    return nlohmann::json(*addr);
  });
  d.bind_task("p2p_send_file", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    db::DbPool pool = ctx.state.get<db::DbPool>();
    auto org_op = ctx.runtime.run_blocking([pool] { return peer_sync::get_or_create_org_id(pool); });
    const std::string org_id = co_await std::move(org_op);
    auto op = p2p::p2p_send_file(p2p::transfer_key(org_id), a.text("peerAddr"), a.text("filePath"));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(sent.error());
    co_return nlohmann::json(*sent);
  });
  d.bind_task("request_file_from_peer", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto peers = ctx.state.get<peer_sync::PeerSyncState>().peers;
    db::DbPool pool = ctx.state.get<db::DbPool>();
    p2p::FileRequestContext rc;
    rc.find_peer = [peers](const std::string& node_id) -> Result<std::optional<records::SyncPeer>> {
      auto map = peers->get();
      auto it = map.find(node_id);
      if (it == map.end()) return std::nullopt;
      return it->second;
    };
    rc.still_a_peer = [pool](const std::string& node_id) {
      auto row = pool.query_value("SELECT 1 FROM sync_peers WHERE node_id = ?1", {node_id});
      return !row || *row;  // an unreadable list: taken for a peer that is away
    };
    rc.org_id = [pool] { return peer_sync::get_or_create_org_id(pool); };
    rc.receive_folder = p2p::receive_folder();
    rc.self_node_id = ctx.state.get<peer_sync::PeerSyncState>().node_id;
    auto op = p2p::request_file_from_peer(ctx.state.get<p2p::P2pServerState>(), std::move(rc), a.text("nodeId"),
                                          a.text("sourcePath"));
    auto path = co_await std::move(op);
    if (!path) co_return std::unexpected(path.error());
    co_return nlohmann::json(utf8::to_valid_lossy(*path));
  });
  d.bind("get_node_id", [](const Args&, Context& ctx) -> Result<Reply> {
    return nlohmann::json(ctx.state.get<peer_sync::PeerSyncState>().node_id);
  });
  // Memory only: the status and peers the sync service keeps.
  d.bind("get_sync_status", [](const Args&, Context& ctx) -> Result<Reply> {
    const auto& state = ctx.state.get<peer_sync::PeerSyncState>();
    return Reply::raw(records::with_org_id_problem(peer_sync::get_sync_status(state), state.org_id_problem->get()));
  });
  d.bind("get_sync_peers", [](const Args&, Context& ctx) -> Result<Reply> {
    return Reply::raw(peer_sync::get_sync_peers(ctx.state.get<peer_sync::PeerSyncState>()));
  });
}

}  // namespace zembra::main
