#pragma once
// A small QUIC v1 transport (ngtcp2 with GnuTLS) on the Asio runtime: a client endpoint with one
// connection, a server endpoint that accepts connections, unidirectional streams with flow-control
// credit handed back by the reader, and the connection timers on Asio timers.
//
// Every endpoint runs on its own strand. The awaitable and plain members of Connection, Client and Server
// must be called on that strand (`strand()`): run a coroutine there with
//   co_await asio::co_spawn(conn->strand(), body(), asio::use_awaitable);
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::quic {

using Strand = asio::strand<asio::any_io_executor>;

// A self-signed server certificate made in memory: DER certificate and PKCS#8 DER private key.
struct Certificate {
  std::string cert_der;
  std::string key_pkcs8_der;
};
// A new ECDSA P-256 key and a certificate signed with ECDSA-SHA256 whose one subject alternative name is
// the DNS name `dns_name`.
Result<Certificate> make_self_signed(std::string_view dns_name);

// Sees the raw ClientHello handshake message of every incoming connection (tests read what clients offer).
using ClientHelloObserver = std::function<void(std::span<const std::uint8_t>)>;

struct ServerOptions {
  Certificate certificate;
  std::chrono::milliseconds idle_timeout{30'000};
  // Flow-control windows: what a peer may send before the reader hands credit back.
  std::uint64_t initial_stream_window = 8 + 4096;
  std::uint64_t stream_window = 2u << 20;
  std::uint64_t connection_window = 4u << 20;
  std::uint64_t max_streams_uni = 100;
  // Connections served at once; a further one is closed at once (CONNECTION_REFUSED).
  std::size_t max_connections = 16;
  ClientHelloObserver client_hello;
};

struct ClientOptions {
  std::string server_name;
  // The TLS signature schemes offered, as GnuTLS priority names without the "SIGN-" prefix, in order.
  std::vector<std::string> signature_schemes;
  std::chrono::milliseconds idle_timeout{30'000};
  // Decides on the server's certificate chain (DER certificates, leaf first); empty: the TLS library's
  // own checks apply.
  std::function<bool(const std::vector<std::string>&)> accept_certificate;
};

class Endpoint;

// One QUIC connection. Streams are named by their ids.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();

  Strand strand() const;
  // Waits for the handshake; fails with the transport's text when the connection ends first.
  asio::awaitable<Result<void>> handshake();

  // ---- receiving (streams opened by the peer)
  // The next unidirectional stream the peer opened, in opening order; nullopt once the connection has
  // ended and no opened stream is left.
  asio::awaitable<std::optional<std::int64_t>> accept_uni_stream();
  // What one read gives: bytes (at most the asked amount; the caller hands credit back with `consume`),
  // or the clean end of the stream (`end`, no bytes).
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool end = false;
  };
  // Fails when the peer reset the stream or the connection ended before the stream's end arrived.
  asio::awaitable<Result<Chunk>> read(std::int64_t stream, std::size_t max);
  // Returns `n` bytes of flow-control credit to the peer (the bytes are now stored).
  void consume(std::int64_t stream, std::size_t n);
  // Widens the stream's window by `n` bytes (the connection's window is left as it is). A server's
  // streams start with room for the file header only, so a refusal reaches the sender before the body.
  void grant(std::int64_t stream, std::uint64_t n);
  // Tells the peer to stop sending on the stream (STOP_SENDING) and drops what is buffered.
  void stop_sending(std::int64_t stream, std::uint64_t code);

  // ---- sending
  Result<std::int64_t> open_uni_stream();
  // Queues bytes on the stream; waits while too much is sent but not yet acknowledged.
  asio::awaitable<Result<void>> write(std::int64_t stream, std::vector<std::uint8_t> bytes);
  // Marks the end of the stream (FIN after the queued bytes).
  Result<void> finish(std::int64_t stream);
  // Abandons the stream (RESET_STREAM).
  void reset(std::int64_t stream, std::uint64_t code);
  // Waits until every byte and the end of the stream are acknowledged by the peer; fails when the peer
  // stopped the stream or the connection ended.
  asio::awaitable<Result<void>> wait_acknowledged(std::int64_t stream);

  // Closes with an application error code and reason, then waits out the closing period (the drain).
  asio::awaitable<void> close(std::uint64_t code, std::string_view reason);
  bool closed() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A client endpoint: a UDP socket bound to 0.0.0.0:0 with one connection to one server.
// Connects and completes the handshake; must run on `strand`.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(Strand strand, const asio::ip::udp::endpoint& remote,
                                                             ClientOptions options);

// A server endpoint on a UDP socket bound to 0.0.0.0:0.
class Server {
 public:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();
  // Creates the endpoint and starts receiving packets.
  static Result<std::shared_ptr<Server>> start(asio::any_io_executor executor, ServerOptions options);

  Strand strand() const;
  std::uint16_t port() const;
  // The next connection whose handshake began; nullptr once the server is closed. Run on `strand()`.
  asio::awaitable<std::shared_ptr<Connection>> accept();
  // Releases the connection slot counted against max_connections (its handler is done).
  void release(const std::shared_ptr<Connection>& conn);
  // Closes the socket; accept() then yields nullptr.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zembra::quic
