#include "sync_exchange/listener.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>

#include <fmt/format.h>

#include "network/p2p.h"
#include "platform/log.h"
#include "platform/process.h"

namespace zembra::tcp_sync {
namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

namespace {

using Steady = std::chrono::steady_clock;

// The handshakes in progress per peer address, and the connections each address (and all strangers
// together) opened in the last second.
class Handshakes {
 public:
  Handshakes(std::size_t per_address, std::size_t attempts_per_address, std::size_t attempts_in_all)
      : per_address_(per_address), attempts_per_address_(attempts_per_address), attempts_in_all_(attempts_in_all) {}
  bool begin(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    auto& n = counts_[a];
    if (n >= per_address_) return false;
    ++n;
    return true;
  }
  void end(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    if (auto it = counts_.find(a); it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  // Counts a new connection of a stranger; false when its address, or strangers in all, are over their
  // rate in the current second.
  bool attempt(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    turn();
    if (in_all_ >= attempts_in_all_) return false;
    if (attempts_.size() >= 4096 && !attempts_.contains(a)) return false;
    auto& n = attempts_[a];
    if (n >= attempts_per_address_) return false;
    ++n;
    ++in_all_;
    return true;
  }
  // A connection that proved the key is not counted against its address (a device of the organisation
  // that this one does not know yet may push many change sets in a row).
  void proved(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    turn();
    if (auto it = attempts_.find(a); it != attempts_.end() && it->second > 0) {
      --it->second;
      if (in_all_ > 0) --in_all_;
    }
  }

 private:
  void turn() {
    const auto now = Steady::now();
    if (now - second_ >= std::chrono::seconds(1)) {
      second_ = now;
      attempts_.clear();
      in_all_ = 0;
    }
  }

  std::mutex mu_;
  std::map<asio::ip::address, std::size_t> counts_;
  std::map<asio::ip::address, std::size_t> attempts_;
  Steady::time_point second_{};
  std::size_t in_all_ = 0;
  std::size_t per_address_, attempts_per_address_, attempts_in_all_;
};

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The addresses of `sync_peers` rows (the peers that proved the key), read again at most once a second.
std::function<bool(const asio::ip::address&)> known_peers_of(db::DbPool pool) {
  struct Cache {
    std::mutex mu;
    Steady::time_point read{};
    std::set<asio::ip::address> addresses;
  };
  auto cache = std::make_shared<Cache>();
  return [pool = std::move(pool), cache](const asio::ip::address& a) {
    std::lock_guard lock(cache->mu);
    if (Steady::now() - cache->read >= std::chrono::seconds(1)) {
      cache->read = Steady::now();
      if (auto rows = pool.query("SELECT host_addr FROM sync_peers WHERE is_self = FALSE AND host_addr IS NOT NULL");
          rows) {
        cache->addresses.clear();
        for (const auto& r : *rows) {
          asio::error_code ec;
          const auto addr = asio::ip::make_address(r[0].as_text(), ec);
          if (!ec) cache->addresses.insert(plain(addr));
        }
      }
    }
    return cache->addresses.contains(plain(a));
  };
}

struct Shared {
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<Slots> places;     // strangers
  std::shared_ptr<Slots> reserved;   // known peers
  network::channel::Credentials credentials;
  std::chrono::milliseconds handshake_limit;
  Handshakes handshakes;
  std::function<bool(const asio::ip::address&)> is_known_peer;
  std::atomic<std::size_t> known_at_once{0};  // known peers' connections served or waiting
};

// Known peers' connections served or waiting at once, at most (beyond them a connection is closed).
constexpr std::size_t kMaxKnownAtOnce = 64;

asio::awaitable<void> serve(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, std::shared_ptr<Shared> shared,
                            Slots* place) {
  struct Release {
    Slots* p;
    ~Release() { p->release(); }
  } release{place};
  const bool stranger = place == shared->places.get();
  if (stranger && !shared->handshakes.begin(peer.address())) {
    log::debug("tcp_sync", "[tcp_sync] Peer {}: too many handshakes at once — refused", endpoint_text(peer));
    asio::error_code ec;
    socket.close(ec);
    co_return;
  }
  auto accept_op = network::channel::accept(std::move(socket), shared->credentials,
                                            {.handshake_limit = shared->handshake_limit});
  auto stream = co_await std::move(accept_op);
  if (stranger) {
    shared->handshakes.end(peer.address());
    if (stream) shared->handshakes.proved(peer.address());
  }
  if (!stream) {
    // Nothing was read from a peer that did not prove the key; its attempts are not worth a warning each.
    log::debug("tcp_sync", "[tcp_sync] Peer {}: {}", endpoint_text(peer), stream.error().message);
    co_return;
  }
  auto op = handle_connection(**stream, peer, shared->exchange);
  co_await std::move(op);
}

// Waits for a known peer's own place, then serves it.
asio::awaitable<void> serve_known(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<Shared> shared) {
  struct Count {
    std::atomic<std::size_t>& n;
    ~Count() { --n; }
  } count{shared->known_at_once};
  co_await shared->reserved->acquire();
  auto op = serve(std::move(socket), peer, shared, shared->reserved.get());
  co_await std::move(op);
}

}  // namespace

// The sync address is read in one place, where the file transfers (a lower layer) read it too.
std::string sync_bind_address() { return p2p::transfer_address().to_string(); }

asio::awaitable<void> handle_connection(network::channel::Stream& stream, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<Exchange> exchange) {
  // (Built before the co_await: g++ 12 destroys by-value arguments of a co_await expression twice.)
  // The peer states which node it is (and that the connection is its own, not relayed) before anything else.
  auto state_op = network::channel::state_to_client(stream, exchange->self);
  auto stated = co_await std::move(state_op);
  if (!stated) {
    if (stream.bytes_received() == 0)  // proved the key and closed: an older build, or a check cut short
      log::debug("tcp_sync", "[tcp_sync] Peer {}: closed after the handshake", endpoint_text(peer));
    else
      log::warn("tcp_sync", "[tcp_sync] Peer {}: {}", endpoint_text(peer), stated.error().message);
    auto bye = stream.shutdown();
    co_await std::move(bye);
    co_return;
  }
  const std::uint64_t before = stream.bytes_received();
  auto op = handle_message(stream, exchange, peer.address(), *stated);
  auto r = co_await std::move(op);
  if (!r && stream.bytes_received() == before && r.error().message == "read frame len: early eof") {
    // A peer that proved the key, stated itself and closed (a device checking this one before it admits it).
    log::debug("tcp_sync", "[tcp_sync] Peer {} ({}): closed after stating itself", endpoint_text(peer),
               stated->node_id);
  } else if (!r) {
    log::warn("tcp_sync", "[tcp_sync] Peer {}: {}", endpoint_text(peer), r.error().message);
  }
  auto bye = stream.shutdown();
  co_await std::move(bye);
}

namespace {

// The acceptor and its loop run on a strand of their own (`this_coro::executor`), and so does the close that
// stops them: the runtime runs several threads, and a close made on another thread while the loop starts
// its next accept would free the socket's state under it. Connections are served on `ex`, beside it.
asio::awaitable<void> listen_and_accept(asio::any_io_executor ex, std::string org_id, db::DbPool pool,
                                        ListenerOptions options) {
  auto exchange = options.exchange ? options.exchange : make_exchange(org_id, pool);
  const std::string host = options.bind_address.value_or(sync_bind_address());
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(co_await asio::this_coro::executor);
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  const asio::ip::tcp::endpoint endpoint(ec ? asio::ip::address_v4::any() : address, options.port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) platform::process::set_close_on_exec(acceptor->native_handle());
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("tcp_sync",
               "[tcp_sync] Failed to bind port {}: {} (check firewall — incoming sync from peers will not work)",
               options.port, ec.message());
    if (options.on_bind_failure) options.on_bind_failure(options.port, ec.message());
    co_return;
  }
  const std::uint16_t port = acceptor->local_endpoint().port();
  log::info("tcp_sync", "[tcp_sync] Listening on port {}", port);
  auto places = std::make_shared<Slots>(ex, options.max_connections);
  auto reserved = std::make_shared<Slots>(ex, std::max<std::size_t>(options.reserved_for_peers, 1));
  auto known = options.is_known_peer ? options.is_known_peer : known_peers_of(pool);
  auto shared = std::shared_ptr<Shared>(new Shared{
      exchange, places, reserved, network::channel::credentials_for(org_id), options.handshake_limit,
      Handshakes(options.max_handshakes_per_address, options.attempts_per_address_per_second,
                 options.stranger_attempts_per_second),
      known});
  if (options.on_listening)
    options.on_listening(port, [acceptor] { asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); }); });
  std::size_t refused = 0;
  auto next_summary = Steady::now() + std::chrono::minutes(1);
  for (;;) {
    auto [aec, socket] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (aec) {
      if (!acceptor->is_open()) co_return;
      log::warn("tcp_sync", "[tcp_sync] Accept error: {}", aec.message());
      if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    platform::process::set_close_on_exec(socket.native_handle());
    asio::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) continue;
    // A known peer waits for a place of its own; a stranger gets one of the shared places at once, or is
    // closed before any handshake work.
    if (shared->is_known_peer(peer.address()) && shared->known_at_once < kMaxKnownAtOnce) {
      ++shared->known_at_once;
      asio::co_spawn(ex, serve_known(std::move(socket), peer, shared), asio::detached);
      continue;
    }
    if (shared->handshakes.attempt(peer.address()) && places->try_acquire()) {
      asio::co_spawn(ex, serve(std::move(socket), peer, shared, places.get()), asio::detached);
      continue;
    }
    asio::error_code cec;
    socket.close(cec);
    ++refused;
    if (Steady::now() >= next_summary) {
      log::warn("tcp_sync", "[tcp_sync] Refused {} connections from addresses that are not known peers in the last "
                "minute (too many at once, or too often)", refused);
      refused = 0;
      next_summary = Steady::now() + std::chrono::minutes(1);
    }
  }
}

}  // namespace

asio::awaitable<void> run_listener(std::string org_id, db::DbPool pool, ListenerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), listen_and_accept(ex, std::move(org_id), std::move(pool), std::move(options)),
                          asio::use_awaitable);
}

}  // namespace zembra::tcp_sync
