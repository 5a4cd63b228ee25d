#include "peer_sync/activation.h"

#include <mutex>

#include "platform/log.h"

namespace zembra::peer_sync {
namespace {
std::mutex g_mu;
CrdtSyncActivator g_activator;
}  // namespace

void set_crdt_sync_activator(CrdtSyncActivator activator) {
  std::lock_guard lock(g_mu);
  g_activator = std::move(activator);
}

void activate_crdt_sync(const Activation& activation) {
  CrdtSyncActivator a;
  {
    std::lock_guard lock(g_mu);
    a = g_activator;
  }
  if (!a) {
    log::info("peer_sync", "[peer_sync] Vault unlocked; no sync service is running, replication not started");
    return;
  }
  a(activation);
}

}  // namespace zembra::peer_sync
