#pragma once
// The device channel from a test's plain thread: each call runs the channel's operations on an event loop
// of the calling thread until they end. Stand-in peers and raw clients of the sync tests speak through it.
//
//   auto c = test::ChannelConn::connect(port, org_id);              // client, or nullopt: refused
//   c->write(test::frame(body)); c->finish_writing(); auto reply = c->read_all();
//   auto s = test::ChannelConn::accept(io, std::move(socket), org_id);   // server side of an accepted socket
#include <asio.hpp>

#include <chrono>
#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "network/channel/channel.h"
#include "network/channel/statement.h"

namespace zembra::test {

// `body` as one frame of the sync transport: its 4-byte big-endian length, then the body.
inline std::string frame_bytes(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

class ChannelConn {
 public:
  // A client of 127.0.0.1:port (or `host`), on an event loop of its own. It states `node_id` inside the
  // channel at once when given; otherwise just before its first write, naming the node id that write's
  // frame names (as a device sending its own change set), else "test-client". nullopt: the handshake or
  // the statement failed.
  static std::optional<ChannelConn> connect(std::uint16_t port, std::string_view org_id,
                                            std::string host = "127.0.0.1",
                                            std::optional<std::string> node_id = std::nullopt);
  // The server side of `socket`, accepted on `io` (run by the caller's thread): the handshake, then the
  // client's statement read and `node_id` stated.
  static std::optional<ChannelConn> accept(asio::io_context& io, asio::ip::tcp::socket socket, std::string_view org_id,
                                           std::string node_id = "stand-in-peer");
  // What the other side stated (nullopt: nothing yet).
  const std::optional<network::channel::Statement>& stated() const { return stated_; }

  ChannelConn(ChannelConn&&) = default;
  ChannelConn& operator=(ChannelConn&&) = default;
  ~ChannelConn();

  // Writes every byte (framed or not: the channel carries what it is given).
  bool write(std::string_view bytes);
  // One whole frame's body; nullopt when the frame could not be read.
  std::optional<std::string> read_frame();
  // Every byte until the peer closes (at most `limit`).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void finish_writing();
  void close();

 private:
  ChannelConn(std::shared_ptr<asio::io_context> own, asio::io_context* io,
              std::unique_ptr<network::channel::Stream> stream);
  template <class T>
  T run(asio::awaitable<T> op);

  std::shared_ptr<asio::io_context> own_;  // the client's loop (none for an accepted socket)
  asio::io_context* io_ = nullptr;
  bool state(std::string node_id);

  std::unique_ptr<network::channel::Stream> stream_;
  bool client_ = false;
  std::optional<network::channel::Statement> stated_;
};

// The device channel in front of a plain loopback server (e.g. a StubServer standing in for the master):
// listens on `host`:0, completes the channel's handshake with key `org_id`, then carries the plain bytes
// both ways to 127.0.0.1:`backend_port`. Connections that do not prove the key never reach the backend.
//
//   test::StubServer stub;  test::ChannelFront master(stub.port(), org_id);   // master.url()
class ChannelFront {
 public:
  ChannelFront(int backend_port, std::string_view org_id, std::string host = "127.0.0.1");
  ~ChannelFront();
  ChannelFront(const ChannelFront&) = delete;
  ChannelFront& operator=(const ChannelFront&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://<host>:<port>"
  int refused() const;      // connections whose handshake failed

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace zembra::test
