#pragma once
// What each side of a sync connection states inside the channel, right after the handshake: its node id,
// its database's epoch, and the connection as it sees it (its own address and the peer's). The handshake
// proves only that a key holder answers at an address; the statement says which node it is, and that the
// connection was not carried there by a host in between: a relay's two legs are two connections, so
// neither end's view of its connection matches the other's, and a relayed connection is refused before
// anything else is said.
//
//   auto server = co_await channel::state_to_server(stream, {.node_id = mine, .epoch = epoch});   // client
//   if (server && server->node_id != expected) ...      // another node answers there
//   auto client = co_await channel::state_to_client(stream, {.node_id = mine, .epoch = epoch});   // listener
//
// On the wire: one frame of the sync transport each (4-byte big-endian length, compact JSON with the keys
// "epoch", "from", "node_id", "to"), the client's first; the server answers only a statement that names
// this connection.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "network/channel/channel.h"
#include "util/result.h"

namespace zembra::network::channel {

inline constexpr std::size_t kMaxStatementBytes = 1024;
inline constexpr std::size_t kMaxNodeIdBytes = 128;
inline constexpr std::chrono::milliseconds kStatementLimit{5'000};

struct Statement {
  std::string node_id;
  std::optional<std::int64_t> epoch;  // nullopt: not known to the side that states it
};

// The client's side: states `mine`, then reads and checks the server's. Errors begin with "identity of
// {peer}: " (is_identity_failure).
asio::awaitable<Result<Statement>> state_to_server(Stream& stream, Statement mine,
                                                   std::chrono::milliseconds limit = kStatementLimit);

// The server's side: reads and checks the client's statement, then states `mine`.
asio::awaitable<Result<Statement>> state_to_client(Stream& stream, Statement mine,
                                                   std::chrono::milliseconds limit = kStatementLimit);

bool is_identity_failure(const Error& e);

}  // namespace zembra::network::channel
