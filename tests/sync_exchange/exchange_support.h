#pragma once
// Loopback pieces for the sync transport's tests: a listener on 127.0.0.1:0 over a real database, a raw
// client that sends bytes through the device channel and reads everything until the connection ends,
// stand-in peers that hold the organisation's key.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime.h"
#include "support/channel_peer.h"
#include "sync_exchange/listener.h"

namespace zembra::test {

using asio::ip::tcp;

// The organisation of each running listener, by port: the raw client speaks the channel of the listener
// it reaches.
inline std::map<std::uint16_t, std::string>& listener_orgs() {
  static std::map<std::uint16_t, std::string> orgs;
  return orgs;
}
inline std::mutex& listener_orgs_mu() {
  static std::mutex mu;
  return mu;
}

// A listener running on the shared runtime until the object goes.
struct RunningListener {
  std::uint16_t port = 0;
  std::function<void()> stop;

  RunningListener(std::string org_id, db::DbPool pool, tcp_sync::ListenerOptions options = {}) {
    const std::string org = org_id;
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
    std::lock_guard lock(listener_orgs_mu());
    listener_orgs()[port] = org;
  }
  ~RunningListener() {
    stop();
    std::lock_guard lock(listener_orgs_mu());
    listener_orgs().erase(port);
  }
};

inline std::string frame(std::string_view body) { return frame_bytes(body); }

// Sends `wire` through the channel of the listener on `port`, ends the writing side when told, and returns
// every byte until the peer closes (at most 10 s). A refused handshake returns "".
inline std::string exchange_bytes(std::uint16_t port, const std::string& wire, bool half_close = true) {
  std::string org;
  {
    std::lock_guard lock(listener_orgs_mu());
    org = listener_orgs()[port];
  }
  auto c = ChannelConn::connect(port, org);
  if (!c) return "";
  c->write(wire);
  if (half_close) c->finish_writing();
  return c->read_all();
}

// A stand-in peer of organisation `org`: accepts connections on 127.0.0.1:0 and, once a connection has
// proved the key and the two sides have stated their node ids (this one `node_id`), answers it with
// `behaviour` on a thread of its own; counts the connections.
struct StandInPeer {
  using Behaviour = std::function<void(ChannelConn&)>;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> connections{0};
  std::string org;
  Behaviour behaviour;
  std::thread thread;
  std::atomic<bool> done{false};

  std::string node_id;  // what it states inside the channel

  StandInPeer(std::string org_id, Behaviour b, std::string node = "peer-1")
      : org(std::move(org_id)), behaviour(std::move(b)), node_id(std::move(node)) {
    thread = std::thread([this] {
      while (!done) {
        asio::error_code ec;
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec || done) break;
        ++connections;
        auto c = ChannelConn::accept(io, std::move(s), org, node_id);
        if (c) behaviour(*c);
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

  // Reads one whole frame (blocking); "" when none could be read.
  static std::string read_one(ChannelConn& c) { return c.read_frame().value_or(""); }
};

}  // namespace zembra::test
