#pragma once
// Loopback pieces for the sync transport's tests: a listener on 127.0.0.1:0 over a real database, a raw
// client that sends bytes and reads everything until the connection ends, stand-in peers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/runtime.h"
#include "sync_exchange/listener.h"

namespace zembra::test {

using asio::ip::tcp;

// A listener running on the shared runtime until the object goes.
struct RunningListener {
  std::uint16_t port = 0;
  std::function<void()> stop;

  RunningListener(std::string org_id, db::DbPool pool, tcp_sync::ListenerOptions options = {}) {
    std::promise<std::pair<std::uint16_t, std::function<void()>>> ready;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.on_listening = [&ready](std::uint16_t p, std::function<void()> s) { ready.set_value({p, std::move(s)}); };
    platform::shared_runtime().spawn(
        [org_id = std::move(org_id), pool = std::move(pool), options = std::move(options)]() mutable {
          return tcp_sync::run_listener(std::move(org_id), std::move(pool), std::move(options));
        });
    auto got = ready.get_future().get();
    port = got.first;
    stop = got.second;
  }
  ~RunningListener() { stop(); }
};

inline std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

// Sends `wire`, half-closes when told, and returns every byte until the peer closes (at most 10 s).
inline std::string exchange_bytes(std::uint16_t port, const std::string& wire, bool half_close = true) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(wire));
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  asio::error_code ec;
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// A stand-in peer: accepts connections on 127.0.0.1:0 and answers each with `behaviour` on a thread of
// its own; counts the connections.
struct StandInPeer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> connections{0};
  std::function<void(tcp::socket&)> behaviour;
  std::thread thread;
  std::atomic<bool> done{false};

  explicit StandInPeer(std::function<void(tcp::socket&)> b) : behaviour(std::move(b)) {
    thread = std::thread([this] {
      while (!done) {
        asio::error_code ec;
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec || done) break;
        ++connections;
        behaviour(s);
      }
    });
  }
  ~StandInPeer() {
    done = true;
    asio::error_code ec;
    tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ec);
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Reads one whole frame from `s` (blocking).
  static std::string read_one(tcp::socket& s) {
    unsigned char len[4];
    asio::read(s, asio::buffer(len));
    std::string body((std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3], '\0');
    asio::read(s, asio::buffer(body));
    return body;
  }
};

}  // namespace zembra::test
