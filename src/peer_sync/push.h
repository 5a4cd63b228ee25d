#pragma once
// One change push to a peer: its mark read, the changes after it sent (tcp_sync::push_changes), the
// mark moved after each accepted change set, last_sync_at set when the whole push succeeded. At most one
// push per peer runs in the process at a time.
//
// A mark belongs to one epoch of the peer's database (the peer names it in its replies; a restore from a
// backup gives the database a new one). Within an epoch a mark never moves back; a reply naming another
// epoch means the peer may lack anything after its backup, so its mark starts again from 0 and everything
// is pushed again.
//
//   platform::shared_runtime().spawn([t] { return peer_sync::push_changes_to_peer(t); });
#include <asio.hpp>

#include <cstdint>
#include <optional>

#include "peer_sync/service.h"
#include "sync_exchange/push.h"

namespace zembra::peer_sync {

struct Mark {
  std::int64_t seq = 0;               // the acknowledged db_version
  std::optional<std::int64_t> epoch;  // the epoch of the peer's database it belongs to, when known
  std::int64_t epoch_seen_at = 0;     // Unix seconds of the last reply that named that epoch
};

// A push with nothing to send still asks the peer for its epoch when the last reply naming it is this
// old, and at the first push to each peer in a run: a peer restored from a backup meanwhile is offered
// what it lost even while nothing changes here, and this database learns whether the peer holds a newer
// version of it than it has (put back from a copy behind the program's back).
inline constexpr std::int64_t kEpochProbeSeconds = 600;

// The peer's mark (0 and no epoch without rows or when they cannot be read).
Mark read_mark(const db::DbPool& pool, const std::string& peer_node_id);
// Moves the peer's mark to `mark` unless it is already higher; with an `epoch` other than the stored one,
// the mark and the epoch are replaced (the mark may move back).
Result<void> write_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark,
                        std::optional<std::int64_t> epoch = std::nullopt);
// The same for a mark a push acknowledged, when the push read the epoch `began` with its mark (nullopt:
// none was stored). When the reply named an `epoch` and the stored one is now neither `began` nor it,
// nothing is written and the answer is false: the peer's own change set stated that epoch meanwhile (its
// database was put back), and the acknowledged mark belongs to a history it no longer has.
Result<bool> write_pushed_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark,
                               std::optional<std::int64_t> epoch, std::optional<std::int64_t> began);

asio::awaitable<void> push_changes_to_peer(PushTarget target, tcp_sync::PushOptions options = {});

}  // namespace zembra::peer_sync
