#pragma once
// How this device reaches its organisation's master (the offline queue's replay, the heartbeat): the
// channel credentials of the organisation id, and the known peers' addresses from the sync service.
#include "db/pool.h"
#include "node/node_identity.h"
#include "offline_queue/offline_queue.h"

namespace zembra::main {

offline_queue::MasterAccess master_access_of(const peer_sync::PeerSyncState& peers, db::DbPool pool);

}  // namespace zembra::main
