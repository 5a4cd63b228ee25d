/*
 * Bundles callbacks that capture the org_id and peers handles, not the PeerSyncState itself.
 */
#include "app/master_access.h"

#include "network/queue_flush.h"

namespace zembra::main {

offline_queue::MasterAccess master_access_of(const peer_sync::PeerSyncState& peers, db::DbPool pool) {
  offline_queue::MasterAccess access;
  access.credentials = [org = peers.org_id, pool] {
    const auto id = org->get();
    // The id is read at each call; while none is set, it is taken from the database.
    return network::channel::credentials_for(id ? *id : peer_sync::get_or_create_org_id(pool));
  };
  access.is_peer = [map = peers.peers](const std::string& address) { return network::has_peer_at(map->get(), address); };
  return access;
}

}  // namespace zembra::main
