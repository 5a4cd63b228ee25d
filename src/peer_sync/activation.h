#pragma once
// Turning replication on for this node after the vault is unlocked: the organisation id, then the
// replicated tables marked (each once over the life of the database, recorded in crdt_activation_log),
// then "sync-activated" {} to the window "main".
//
//   peer_sync::activate_crdt_sync(peer_sync::Activation{&events, pool, state});   // after each unlock
#include <memory>

#include "db/pool.h"
#include "node/node_identity.h"
#include "platform/events.h"

namespace zembra::peer_sync {

struct Activation {
  platform::EventSink* events = nullptr;  // the window "main"; nullptr when it is closed
  db::DbPool pool;
  std::shared_ptr<PeerSyncState> state;
};

// The replicated tables, in the order they are marked.
inline constexpr const char* kReplicatedTables[] = {"contacts", "vault_documents", "documents", "document_chunks"};

// The task body: runs on the calling thread and returns; never fails (each failure is logged).
void activate_crdt_sync(const Activation& activation);

}  // namespace zembra::peer_sync
