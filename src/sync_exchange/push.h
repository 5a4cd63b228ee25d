#pragma once
// Sending this node's changes to a peer: every change after the peer's mark, as change sets of at most
// the receiver's frame limit, each on its own connection.
//
//   auto pushed = co_await tcp_sync::push_changes(pool, host, port, org_id, node_id, since, {.accepted = store});
//   if (pushed && pushed->epoch_changed) ...   // the peer's database is another one: push again from its mark
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/runtime.h"
#include "tcp_sync/frame.h"
#include "util/result.h"

namespace zembra::tcp_sync {

struct PushOptions {
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds reply_limit{120'000};  // from the end of the write to the reply
  std::size_t max_frame_bytes = kMaxFrameBytes;    // one change set's body at most
  // Awaited after each accepted change set with the highest db_version it completed (the peer's new mark)
  // and the epoch of the peer's database its reply named (nullopt: none named).
  std::function<asio::awaitable<void>(std::int64_t, std::optional<std::int64_t>)> accepted;
  // The epoch of the peer's database that `since` was acknowledged by; nullopt: not known (any is taken).
  std::optional<std::int64_t> epoch;
  // With nothing to send, an empty change set still goes, to learn whether the peer's epoch is still `epoch`.
  bool probe = false;
  // The newest version of this database the peer can hold before this push sends it anything (the clock
  // at the open, for the run's first push to it); set: an empty change set goes first, and a reply that
  // holds more means the database was put back (see Pushed::behind). nullopt: replies are checked against
  // the clock as the changes are read.
  std::optional<std::int64_t> history_top;
  platform::Runtime* runtime = nullptr;  // nullptr: the shared runtime
  // The node that must answer at host:port, as the channel states it (nullopt: any node of the
  // organisation); another node there, or a relayed connection, fails the push before a change leaves.
  std::optional<std::string> peer_node_id;
  // The address the connections leave from; nullopt: the sync address (p2p::transfer_address()), when set.
  std::optional<asio::ip::address> local;
};

struct Pushed {
  std::int64_t mark = 0;               // the highest db_version sent (or passed over) and accepted
  std::optional<std::int64_t> epoch;   // the epoch of the peer's database its replies named
  // A reply named an epoch other than PushOptions::epoch: the peer's database is not the one the mark was
  // acknowledged by (restored from a backup); the push ended there, and that set was not reported through
  // `accepted` (sets accepted before it were, with the earlier epoch).
  bool epoch_changed = false;
  // A reply held a newer version of this database than it has: it was put back from an older copy, and
  // has taken a new epoch (its peers offer it everything again).
  bool behind = false;
};

// Sends the changes after `since` to host:port. Nothing to send: `since` comes back, no connection is
// opened (unless `probe`: then an empty change set goes). Otherwise the changes go in db_version order,
// cut into change sets at db_version boundaries where one version fits (a version larger than a frame is
// cut inside and completes with its last piece); each set is one connection, one frame and one reply whose
// "ok" must be the boolean true. A single change larger than a frame is not sent: it is logged (its table,
// column, key and version) and passed over, so the mark moves past it once the changes around it are
// accepted (with nothing else to send, at once). The answer is the highest db_version sent and accepted;
// an error text when a read, the connection, a frame or a reply failed (sets accepted before it were
// reported through `accepted`).
asio::awaitable<Result<Pushed>> push_changes(db::DbPool pool, std::string host, std::uint16_t port,
                                            std::string org_id, std::string node_id, std::int64_t since,
                                            PushOptions options = {});

}  // namespace zembra::tcp_sync
