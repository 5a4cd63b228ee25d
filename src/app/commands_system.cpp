// Erasing all data, resetting the node, and the signed application update.
#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/local_secret.h"
#include "config/backend.h"
#include "db/pool.h"
#include "node/node_identity.h"
#include "peer_sync/push.h"
#include "peer_sync/service.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "system_commands/erase.h"
#include "system_commands/update.h"
#include "tcp_sync/frame.h"

namespace zembra::main {
namespace {

// How long an erase waits for the peers to take this device's withdrawal from the vault.
constexpr std::chrono::seconds kWithdrawWait{5};

// Before the wipe of a device of an organisation: its copies leave the replicated vault (soft-deleted, as
// folder removal does), and its peers get a bounded time to take the deletion. Without the replication
// running, or without peers, nothing waits.
void withdraw_before_erase(Context& ctx) {
  const db::DbPool& pool = ctx.state.get<db::DbPool>();
  auto* peer_state = ctx.state.try_get<peer_sync::PeerSyncState>();
  if (peer_state == nullptr) return;
  const auto org_id = peer_state->org_id->get();
  const auto peers = peer_state->peers->get();
  if (!org_id || peers.empty()) return;
  auto withdrawn = pool.execute(
      "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP "
      "WHERE is_deleted = FALSE AND indexed_by_node_id = ?1",
      {peer_state->node_id});
  if (!withdrawn || *withdrawn == 0) return;
  auto clock = pool.query_value("SELECT crsql_db_version()");
  if (!clock || !*clock) return;
  const std::int64_t version = (**clock).as_int();
  log::info("system_commands",
            "[ERASE] {} documents of this device withdrawn from the organisation's vault; waiting at most {} s "
            "for {} peers to take it",
            *withdrawn, kWithdrawWait.count(), peers.size());
  std::vector<std::string> waiting;
  for (const auto& [id, peer] : peers) {
    if (!peer.host_addr) continue;
    peer_sync::PushTarget t{id, *peer.host_addr, static_cast<std::uint16_t>(peer.port.value_or(tcp_sync::kSyncPort)),
                            *org_id, peer_state->node_id, pool, peer_state->last_sync_at};
    platform::shared_runtime().spawn([t] { return peer_sync::push_changes_to_peer(t); });
    waiting.push_back(id);
  }
  const auto end = std::chrono::steady_clock::now() + kWithdrawWait;
  while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
    std::erase_if(waiting, [&](const std::string& id) { return peer_sync::read_mark(pool, id).seq >= version; });
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!waiting.empty())
    log::warn("system_commands", "[ERASE] {} peers did not take the withdrawal within {} s; the erase goes on",
              waiting.size(), kWithdrawWait.count());
}

}  // namespace

void register_system_commands(Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  d.bind("erase_all_data", [](const Args&, Context& ctx) -> Result<Reply> {
    withdraw_before_erase(ctx);
    system_commands::EraseRequest req;
    req.backend_erase_url = config::backend_url("/api/system/erase-local-data");
    req.local_secret = init_local_secret();
    if (auto r = system_commands::erase_all_data(ctx.state.get<db::DbPool>(), req); !r) return std::unexpected(r.error());
    // The pool is closed and the backend has answered (or its time passed): what can go goes now.
    if (auto* wipe = ctx.state.try_get<EraseWipe>(); wipe != nullptr && wipe->run) wipe->run();
    // The answer goes out before the bridge stops; the UI does not rely on it.
    if (auto* app = ctx.state.try_get<AppExit>(); app != nullptr && app->exit) app->exit(0);
    return nullptr;
  });

  d.bind("reset_node", [](const Args&, Context& ctx) -> Result<Reply> {
    static const db::DbPool kNoPool;
    const db::DbPool* pool = ctx.state.try_get<db::DbPool>();
    if (auto r = system_commands::reset_node(pool != nullptr ? *pool : kNoPool); !r) return std::unexpected(r.error());
    return nullptr;
  });

  d.bind("check_update", [](const Args&, Context&) -> Result<Reply> {
    auto info = system_commands::check_update(system_commands::updater_settings());
    if (!info) return std::unexpected(info.error());
    return system_commands::to_json(*info);
  });

  d.bind("install_update", [](const Args&, Context& ctx) -> Result<Reply> {
    auto program = system_commands::install_update(system_commands::updater_settings());
    if (!program) return std::unexpected(program.error());
    // The new program is in place: the orderly end, then it runs instead of this one. The UI does not
    // rely on the answer.
    if (auto* app = ctx.state.try_get<AppExit>(); app != nullptr && app->restart) app->restart(*program);
    return nullptr;
  });
}

}  // namespace zembra::main
