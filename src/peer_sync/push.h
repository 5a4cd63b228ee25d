#pragma once
// One change push to a peer: its mark read, the changes after it sent (tcp_sync::push_changes), the
// mark moved after each accepted change set, last_sync_at set when the whole push succeeded. At most one
// push per peer runs in the process at a time; a mark never moves back.
//
//   platform::shared_runtime().spawn([t] { return peer_sync::push_changes_to_peer(t); });
#include <asio.hpp>

#include <cstdint>

#include "peer_sync/service.h"
#include "sync_exchange/push.h"

namespace zembra::peer_sync {

// The peer's acknowledged db_version (0 without a row or when it cannot be read).
std::int64_t read_mark(const db::DbPool& pool, const std::string& peer_node_id);
// Moves the peer's mark to `mark` unless it is already higher.
Result<void> write_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark);

asio::awaitable<void> push_changes_to_peer(PushTarget target, tcp_sync::PushOptions options = {});

}  // namespace zembra::peer_sync
