#pragma once
// The sync transport's listener: TCP port 47321 on "0.0.0.0" (or on ZEMBRA_SYNC_ADDR when that holds an
// IPv4 address), one task per accepted connection. Every connection is the device channel: the peer
// proves the organisation's key in a handshake of at most 5 s, then states which node it is
// (network/channel/statement.h), before any frame is read; a request frame must be whole within 30 s.
//
// Room is kept for the organisation: the addresses of known peers (rows of `sync_peers`) have places of
// their own (kReservedForPeers, waited for), every other address shares kMaxConnectionsAtOnce places, at
// most 2 at once per address, and may open at most kAttemptsPerAddressPerSecond connections a second and
// all of them together kStrangerAttemptsPerSecond (a connection that proves the key is not counted); a
// connection over these is closed at once, before any handshake work. So silent or replayed handshakes from strangers neither lock out the organisation's
// devices nor cost more than a few handshakes a second.
//
//   platform::shared_runtime().spawn(tcp_sync::run_listener(org_id, pool));   // after the activation
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "network/channel/channel.h"
#include "sync_exchange/handler.h"

namespace zembra::tcp_sync {

inline constexpr std::size_t kMaxConnectionsAtOnce = 8;
inline constexpr std::size_t kReservedForPeers = 8;
inline constexpr std::size_t kMaxHandshakesPerAddress = 2;
inline constexpr std::size_t kAttemptsPerAddressPerSecond = 4;
inline constexpr std::size_t kStrangerAttemptsPerSecond = 32;
inline constexpr std::chrono::seconds kHandshakeLimit{5};

struct ListenerOptions {
  std::optional<std::string> bind_address;  // nullopt: sync_bind_address()
  std::uint16_t port = kSyncPort;            // tests: 0
  std::size_t max_connections = kMaxConnectionsAtOnce;      // addresses that are not known peers
  std::size_t reserved_for_peers = kReservedForPeers;      // known peers' own places
  std::size_t max_handshakes_per_address = kMaxHandshakesPerAddress;
  std::size_t attempts_per_address_per_second = kAttemptsPerAddressPerSecond;
  std::size_t stranger_attempts_per_second = kStrangerAttemptsPerSecond;
  // Whether an address is a known peer's; empty: an address of a `sync_peers` row (read at most once a
  // second).
  std::function<bool(const asio::ip::address&)> is_known_peer;
  std::chrono::milliseconds handshake_limit{kHandshakeLimit};
  std::shared_ptr<Exchange> exchange;        // nullptr: make_exchange(org_id, pool)
  // Called once listening, with the bound port and a function that closes the listener.
  std::function<void(std::uint16_t port, std::function<void()> stop)> on_listening;
  // Called when the port cannot be opened, with the port and the system's words (before run_listener returns).
  std::function<void(std::uint16_t port, const std::string& error)> on_bind_failure;
};

// ZEMBRA_SYNC_ADDR when it holds an IPv4 address, else "0.0.0.0".
std::string sync_bind_address();

// Binds and serves until the program ends; returns when the bind fails (logged) or the listener is closed.
asio::awaitable<void> run_listener(std::string org_id, db::DbPool pool, ListenerOptions options = {});

// Serves one authenticated connection (the peer's statement first) and logs a failure as
// "[tcp_sync] Peer {}: {}".
asio::awaitable<void> handle_connection(network::channel::Stream& stream, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<Exchange> exchange);

}  // namespace zembra::tcp_sync
