#pragma once
// Turning replication on for this node after the vault is unlocked: the organisation id (one that breaks
// the rule of util::org_key::check_org_id is reported at error level and in the state's org_id_problem), then the
// replicated tables marked (each once over the life of the database, recorded in crdt_activation_log),
// then the sync service and the sync listener started, then "sync-activated" {} to the window "main".
//
//   peer_sync::activate_crdt_sync(peer_sync::Activation{&events, pool, state});   // after each unlock
#include <functional>
#include <memory>
#include <string>

#include "db/pool.h"
#include "node/node_identity.h"
#include "platform/events.h"

namespace zembra::peer_sync {

// Starts a long-running part with the organisation id (neither is waited for).
using SyncStarter = std::function<void(const std::string& org_id, const db::DbPool& pool,
                                       const std::shared_ptr<PeerSyncState>& state)>;

struct Activation {
  platform::EventSink* events = nullptr;  // the window "main"; nullptr when it is closed
  db::DbPool pool;
  std::shared_ptr<PeerSyncState> state;
  SyncStarter start_service;   // empty: start_sync_service on a thread of its own
  // Empty: tcp_sync::run_listener, detached on the shared runtime. Either is started only while the
  // state's listener_running is false (it stays true for a given starter; the default resets it when its
  // listener ends).
  SyncStarter start_listener;
};

// The replicated tables, in the order they are marked.
inline constexpr const char* kReplicatedTables[] = {"contacts", "vault_documents", "documents", "document_chunks"};

// The task body: runs on the calling thread and returns; never fails (each failure is logged).
void activate_crdt_sync(const Activation& activation);

}  // namespace zembra::peer_sync
