#pragma once
// Starting replication with other devices once the vault is unlocked. The sync service installs its
// activator at start-up; until one is installed an activation only logs that there is nothing to start.
//
//   peer_sync::set_crdt_sync_activator([](const peer_sync::Activation& a) { ... });   // sync service
//   peer_sync::activate_crdt_sync(activation);                                         // after unlock
#include <functional>
#include <memory>

#include "db/pool.h"
#include "node/node_identity.h"
#include "platform/events.h"

namespace zembra::peer_sync {

struct Activation {
  platform::EventSink* events = nullptr;  // the application handle's event sink
  db::DbPool pool;
  std::shared_ptr<PeerSyncState> state;
};

using CrdtSyncActivator = std::function<void(const Activation&)>;

// Installs (or with an empty function removes) the activator.
void set_crdt_sync_activator(CrdtSyncActivator activator);
// Runs the installed activator on the calling thread (an IO thread of the runtime after an unlock: the
// activator starts its own tasks and returns); without one, logs one line. Never fails.
void activate_crdt_sync(const Activation& activation);

}  // namespace zembra::peer_sync
