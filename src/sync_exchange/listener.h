#pragma once
// The sync transport's listener: TCP port 47321 on "0.0.0.0" (or on ZEMBRA_SYNC_ADDR when that holds an
// IPv4 address), one task per accepted connection, at most 8 served at once (later ones wait in the
// backlog), a connection silent for 30 s closed.
//
//   platform::shared_runtime().spawn(tcp_sync::run_listener(org_id, pool));   // after the activation
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "sync_exchange/handler.h"

namespace zembra::tcp_sync {

inline constexpr std::size_t kMaxConnectionsAtOnce = 8;

struct ListenerOptions {
  std::optional<std::string> bind_address;  // nullopt: sync_bind_address()
  std::uint16_t port = kSyncPort;            // tests: 0
  std::size_t max_connections = kMaxConnectionsAtOnce;
  std::shared_ptr<Exchange> exchange;        // nullptr: make_exchange(org_id, pool)
  // Called once listening, with the bound port and a function that closes the listener (tests).
  std::function<void(std::uint16_t port, std::function<void()> stop)> on_listening;
};

// ZEMBRA_SYNC_ADDR when it holds an IPv4 address, else "0.0.0.0".
std::string sync_bind_address();

// Binds and serves until the program ends; returns when the bind fails (logged) or the listener is closed.
asio::awaitable<void> run_listener(std::string org_id, db::DbPool pool, ListenerOptions options = {});

// Serves one accepted connection and logs a failure as "[tcp_sync] Peer {}: {}".
asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<Exchange> exchange);

}  // namespace zembra::tcp_sync
