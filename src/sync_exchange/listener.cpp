#include "sync_exchange/listener.h"

#include <cstdlib>
#include <map>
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

// The handshakes in progress per peer address.
class Handshakes {
 public:
  explicit Handshakes(std::size_t per_address) : per_address_(per_address) {}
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

 private:
  std::mutex mu_;
  std::map<asio::ip::address, std::size_t> counts_;
  std::size_t per_address_;
};

struct Shared {
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<Slots> places;
  network::channel::Credentials credentials;
  std::chrono::milliseconds handshake_limit;
  Handshakes handshakes;
};

asio::awaitable<void> serve(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, std::shared_ptr<Shared> shared) {
  struct Release {
    Slots* p;
    ~Release() { p->release(); }
  } release{shared->places.get()};
  if (!shared->handshakes.begin(peer.address())) {
    log::debug("tcp_sync", "[tcp_sync] Peer {}: too many handshakes at once — closed", endpoint_text(peer));
    asio::error_code ec;
    socket.close(ec);
    co_return;
  }
  auto accept_op = network::channel::accept(std::move(socket), shared->credentials,
                                            {.handshake_limit = shared->handshake_limit});
  auto stream = co_await std::move(accept_op);
  shared->handshakes.end(peer.address());
  if (!stream) {
    // Nothing was read from a peer that did not prove the key; its attempts are not worth a warning each.
    log::debug("tcp_sync", "[tcp_sync] Peer {}: {}", endpoint_text(peer), stream.error().message);
    co_return;
  }
  auto op = handle_connection(**stream, peer, shared->exchange);
  co_await std::move(op);
}

}  // namespace

// The sync address is read in one place, where the file transfers (a lower layer) read it too.
std::string sync_bind_address() { return p2p::transfer_address().to_string(); }

asio::awaitable<void> handle_connection(network::channel::Stream& stream, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<Exchange> exchange) {
  // (Built before the co_await: g++ 12 destroys by-value arguments of a co_await expression twice.)
  auto op = handle_message(stream, exchange, peer.address());
  auto r = co_await std::move(op);
  if (!r && stream.bytes_received() == 0 && r.error().message == "read frame len: early eof") {
    // A peer that proved the key and closed (a device checking this one before it admits it).
    log::debug("tcp_sync", "[tcp_sync] Peer {}: closed after the handshake", endpoint_text(peer));
  } else if (!r) {
    log::warn("tcp_sync", "[tcp_sync] Peer {}: {}", endpoint_text(peer), r.error().message);
  }
  auto bye = stream.shutdown();
  co_await std::move(bye);
}

asio::awaitable<void> run_listener(std::string org_id, db::DbPool pool, ListenerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto exchange = options.exchange ? options.exchange : make_exchange(org_id, pool);
  const std::string host = options.bind_address.value_or(sync_bind_address());
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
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
    co_return;
  }
  const std::uint16_t port = acceptor->local_endpoint().port();
  log::info("tcp_sync", "[tcp_sync] Listening on port {}", port);
  // A free place is taken before each accept, so at most `max_connections` are served at once and the
  // rest wait in the kernel's backlog.
  auto places = std::make_shared<Slots>(ex, options.max_connections);
  auto shared = std::shared_ptr<Shared>(new Shared{exchange, places, network::channel::credentials_for(org_id),
                                                    options.handshake_limit,
                                                    Handshakes(options.max_handshakes_per_address)});
  if (options.on_listening)
    options.on_listening(port, [acceptor] { asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); }); });
  for (;;) {
    co_await places->acquire();
    auto [aec, socket] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (aec) {
      places->release();
      if (!acceptor->is_open()) co_return;
      log::warn("tcp_sync", "[tcp_sync] Accept error: {}", aec.message());
      continue;
    }
    platform::process::set_close_on_exec(socket.native_handle());
    asio::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    asio::co_spawn(ex, serve(std::move(socket), peer, shared), asio::detached);
  }
}

}  // namespace zembra::tcp_sync
