#pragma once
// Sending this node's changes to a peer: every change after the peer's mark, as change sets of at most
// the receiver's frame limit, each on its own connection.
//
//   auto mark = co_await tcp_sync::push_changes(pool, host, port, org_id, node_id, since, {.accepted = store});
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Awaited after each accepted change set with the highest db_version it completed (the peer's new mark).
  std::function<asio::awaitable<void>(std::int64_t)> accepted;
  platform::Runtime* runtime = nullptr;  // nullptr: the shared runtime
};

// Sends the changes after `since` to host:port. Nothing to send: `since` comes back, no connection is
// opened. Otherwise the changes go in db_version order, cut into change sets at db_version boundaries
// where one version fits (a version larger than a frame is cut inside and completes with its last
// piece); each set is one connection, one frame and one reply whose "ok" must be the boolean true. The
// answer is the highest db_version sent and accepted; an error text when a read, the connection, a frame
// or a reply failed (sets accepted before it were reported through `accepted`).
asio::awaitable<Result<std::int64_t>> push_changes(db::DbPool pool, std::string host, std::uint16_t port,
                                                   std::string org_id, std::string node_id, std::int64_t since,
                                                   PushOptions options = {});

}  // namespace zembra::tcp_sync
