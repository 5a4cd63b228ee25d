#pragma once
// A small QUIC v1 transport (ngtcp2 with GnuTLS) on the Asio runtime: a client endpoint with one
// connection, a server endpoint that accepts connections, unidirectional streams with flow-control
// credit handed back by the reader, and the connection timers on Asio timers.
//
// Both ends authenticate each other with a pre-shared key: TLS 1.3 in its PSK-with-(EC)DHE mode, no
// certificates. A peer without the key fails the handshake; nothing of a stream reaches the other side.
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

#include "util/org_key.h"
#include "util/result.h"

namespace zembra::quic {

using Strand = asio::strand<asio::any_io_executor>;

// The pre-shared key both ends must hold, and the identity the client names for it.
struct Psk {
  std::string identity;
  util::org_key::Key key{};
};

// Sees the raw ClientHello handshake message of every incoming connection (tests read what clients offer).
using ClientHelloObserver = std::function<void(std::span<const std::uint8_t>)>;

struct ServerOptions {
  Psk psk;
  // The local address the socket binds (port chosen by the system).
  asio::ip::address_v4 bind_address = asio::ip::address_v4::any();
  std::chrono::milliseconds idle_timeout{30'000};
  // A connection whose handshake has not completed by then is dropped.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Flow-control windows: what a peer may send before the reader hands credit back.
  std::uint64_t initial_stream_window = 8 + 4096;
  std::uint64_t stream_window = 2u << 20;
  std::uint64_t connection_window = 4u << 20;
  std::uint64_t max_streams_uni = 100;
  // Every new connection's address is validated first: its first Initial gets a stateless Retry with a
  // token bound to the address (an Initial from a forged source never returns it), and only an Initial
  // carrying a valid token is counted or costs any TLS work.
  // Connections at once (handshaking ones included), in all and from one address, and new connections per
  // address a second. They are checked when a validated connection's first packet arrives, before any TLS
  // work; a further one gets CONNECTION_REFUSED in a stateless Initial packet. Addresses for which
  // `reserved` says yes (the peers a transfer is awaited from) have `reserved_connections` places of their
  // own beyond `max_connections`.
  std::size_t max_connections = 16;
  std::size_t max_per_address = 4;
  std::size_t attempts_per_address_per_second = 8;
  std::size_t reserved_connections = 8;
  std::function<bool(const asio::ip::address&)> reserved;
  std::chrono::milliseconds retry_token_lifetime{10'000};
  ClientHelloObserver client_hello;
};

struct ClientOptions {
  std::string server_name;
  Psk psk;
  // The local address the socket binds (port chosen by the system).
  asio::ip::address_v4 local_address = asio::ip::address_v4::any();
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // A sender that has bytes waiting and receives neither credit nor acknowledgement for this long gives up.
  std::chrono::milliseconds credit_timeout{30'000};
};

using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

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
  // With a deadline: nullopt as well once it passed.
  asio::awaitable<std::optional<std::int64_t>> accept_uni_stream(TimePoint deadline = kNoDeadline);
  // What one read gives: bytes (at most the asked amount; the caller hands credit back with `consume`),
  // or the clean end of the stream (`end`, no bytes).
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool end = false;
  };
  // Fails when the peer reset the stream or the connection ended before the stream's end arrived, or
  // ("timed out") when nothing arrived by `deadline`.
  asio::awaitable<Result<Chunk>> read(std::int64_t stream, std::size_t max, TimePoint deadline = kNoDeadline);
  // Returns `n` bytes of flow-control credit to the peer (the bytes are now stored).
  void consume(std::int64_t stream, std::size_t n);
  // Returns `n` bytes of the connection's credit only (bytes the stream's window is not to grow by).
  void consume_connection(std::size_t n);
  // Widens the stream's window by `n` bytes (the connection's window is left as it is). A server's
  // streams start with room for the file header only, so a refusal reaches the sender before the body.
  void grant(std::int64_t stream, std::uint64_t n);
  // Tells the peer to stop sending on the stream (STOP_SENDING) and drops what is buffered.
  void stop_sending(std::int64_t stream, std::uint64_t code);

  // ---- sending
  Result<std::int64_t> open_uni_stream();
  // Queues bytes on the stream; waits while too much is sent but not yet acknowledged.
  asio::awaitable<Result<void>> write(std::int64_t stream, std::vector<std::uint8_t> bytes);
  // Waits until every queued byte was sent and the peer widened the stream's window beyond the first one
  // it gave (a receiver that grants nothing past the first window has not taken the stream yet); fails
  // when the peer stopped the stream, the connection ended or no credit came within the credit time-out.
  asio::awaitable<Result<void>> wait_accepted(std::int64_t stream);
  // Marks the end of the stream (FIN after the queued bytes).
  Result<void> finish(std::int64_t stream);
  // The code of the peer's STOP_SENDING for a stream of ours, when it sent one.
  std::optional<std::uint64_t> stopped_with(std::int64_t stream) const;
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

// A client endpoint: a UDP socket bound to `options.local_address` with one connection to one server.
// Connects and completes the handshake; must run on `strand`.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(Strand strand, const asio::ip::udp::endpoint& remote,
                                                             ClientOptions options);

// A server endpoint on a UDP socket bound to `options.bind_address` and a port the system chooses.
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
  // Closes the socket; accept() then yields nullptr.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zembra::quic
