#pragma once
// The channel between the organisation's devices: TLS 1.3 over TCP, keyed by the organisation's
// pre-shared key (util::org_key::channel_key) and nothing else. Both ends prove the key in the handshake
// before a byte of the connection's own data is read or written: the client by the PSK binder of its
// hello, the server by its Finished. The key exchange is (EC)DHE-PSK only, so every connection has fresh
// keys and recorded traffic can neither be decrypted later nor replayed; no certificates, no session
// tickets, no early data.
//
//   auto creds = channel::credentials_for(org_id);
//   auto s = co_await channel::connect(host, port, creds, {.connect_limit = 10s});   // client
//   auto s = co_await channel::accept(std::move(socket), creds, {.handshake_limit = 5s});   // server
//   co_await tcp_sync::write_frame(**s, body);   // a Stream is an Asio stream: frames go through as before
//
// A Stream serves one read and one write at a time (the sync exchange and the HTTP client take turns).
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/org_key.h"
#include "util/result.h"

namespace zembra::network::channel {

// What a connection proves: the PSK identity it names and the key behind it.
struct Credentials {
  std::string identity;    // psk_identity(org_id): public, like the discovery tag
  util::org_key::Key key;  // channel_key(org_id)
};
Credentials credentials_for(std::string_view org_id);

// The TLS errors a Stream reports (an end of stream is asio::error::eof).
const asio::error_category& error_category();

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = asio::ip::tcp::socket;

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  // The peer's address as the socket saw it (kept from the connection's start).
  const asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }
  // This side's own address of the connection (kept from its start).
  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }

  // Asio's stream interface (the first buffer of a sequence is served per call); completions are
  // (error_code, bytes). An operation is ended by closing the stream (see within()), not by a
  // cancellation slot.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate<Token>(true, first_mutable(buffers), std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const asio::const_buffer b = first_const(buffers);
    return initiate<Token>(false, asio::mutable_buffer(const_cast<void*>(b.data()), b.size()),
                           std::forward<Token>(token));
  }

  // Sends the TLS close (best effort, bounded by `limit`) and closes the socket.
  asio::awaitable<void> shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // Ends this side's writing (the TLS close, then a TCP half-close); reading goes on.
  asio::awaitable<void> finish_writing();
  // Closes the socket at once; pending operations end with an error.
  void close();
  // The bytes of the connection's own data received so far.
  std::uint64_t bytes_received() const;
  // The negotiated protocol, key exchange, group and cipher, e.g. "TLS1.3 ECDHE-PSK X25519 AES-128-GCM".
  std::string description() const;

  struct Impl;

 private:
  friend struct Access;
  explicit Stream(asio::ip::tcp::socket socket);

  template <class Buffers>
  static asio::mutable_buffer first_mutable(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer(*it).size() != 0) return asio::mutable_buffer(*it);
    return {};
  }
  template <class Buffers>
  static asio::const_buffer first_const(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer(*it).size() != 0) return asio::const_buffer(*it);
    return {};
  }

  asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> write_some(asio::const_buffer buffer);

  template <class Token>
  auto initiate(bool reading, asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, bool reading, asio::mutable_buffer buffer) {
          auto done = [h = std::move(handler)](std::exception_ptr e,
                                               std::tuple<asio::error_code, std::size_t> r) mutable {
            if (e) std::get<0>(r) = asio::error::operation_aborted;
            std::move(h)(std::get<0>(r), std::get<1>(r));
          };
          if (reading)
            asio::co_spawn(socket_.get_executor(), read_some(buffer), std::move(done));
          else
            asio::co_spawn(socket_.get_executor(), write_some(asio::const_buffer(buffer.data(), buffer.size())),
                           std::move(done));
        },
        token, reading, buffer);
  }

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remote_;
  asio::ip::tcp::endpoint local_;
  std::unique_ptr<Impl> impl_;
};

// Awaits `op`, an operation on `stream`, for at most `limit`: at the limit the stream is closed, which
// ends the operation, and nullopt comes back.
template <class T>
asio::awaitable<std::optional<T>> within(Stream& stream, asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  struct Watch {
    std::mutex mu;
    Stream* stream;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  watch->stream = &stream;
  asio::steady_timer timer(stream.get_executor(), limit);
  timer.async_wait([watch](asio::error_code ec) {
    std::lock_guard lock(watch->mu);
    if (ec || watch->stream == nullptr) return;
    watch->fired = true;
    watch->stream->close();
  });
  T out = co_await std::move(op);
  timer.cancel();
  std::lock_guard lock(watch->mu);
  watch->stream = nullptr;
  if (watch->fired) co_return std::nullopt;
  co_return std::optional<T>(std::move(out));
}

struct ConnectOptions {
  std::chrono::milliseconds connect_limit{10'000};    // resolving and the TCP connect
  std::chrono::milliseconds handshake_limit{10'000};  // the TLS handshake
  // The address the connection leaves from (the device's sync address), when it must be that one; it is
  // used for targets of its own family.
  std::optional<asio::ip::address> local{};
};

// Connects to host:port (a name, an IPv4 address, an IPv6 address with or without brackets) and completes
// the handshake. Errors: "connect {host}:{port}: {why}" for the TCP leg, "handshake with {host}:{port}:
// {why}" when the peer does not prove the key (or falls silent).
asio::awaitable<Result<std::unique_ptr<Stream>>> connect(std::string host, std::uint16_t port, Credentials credentials,
                                                         ConnectOptions options = {});

// Whether `e` (from connect) says the peer did not prove the key in time, rather than that it could not be
// reached.
bool is_handshake_failure(const Error& e);

struct AcceptOptions {
  std::chrono::milliseconds handshake_limit{5'000};
};

// Completes the server side of the handshake on an accepted socket: the client must name the
// organisation's identity and prove its key. On failure the socket is closed and nothing was read
// beyond the handshake.
asio::awaitable<Result<std::unique_ptr<Stream>>> accept(asio::ip::tcp::socket socket, Credentials credentials,
                                                        AcceptOptions options = {});

}  // namespace zembra::network::channel
