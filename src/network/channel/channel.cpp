/*
 * Runs GnuTLS sessions over Asio sockets without letting the library touch the socket. GnuTLS
 * reads and writes two memory buffers through callbacks, while coroutines move those buffers to
 * and from the network and call the library again whenever it asks for more input. connect and
 * accept both build a Stream, set up its session, drive the handshake under a time limit, and hand
 * the Stream out only once that has succeeded. After that, reads and writes share the same session
 * and buffers, so output that the library produces during a read must be flushed there too.
 */
#include "network/channel/channel.h"

#include <gnutls/gnutls.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.h"

namespace zembra::network::channel {
namespace {

// TLS 1.3 only; the key exchange is the pre-shared key with an ephemeral (EC)DH share (psk_dhe_ke), never
// the key alone; AEAD ciphers only.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-FFDHE2048";

// Bytes read from the socket at a time, and the most plain text packed into records before one write.
constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;

// GnuTLS codes are negative, while this category stores them as positive numbers; message() turns
// the sign back before asking for the text.
class TlsCategory : public asio::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override { return gnutls_strerror(-code); }
};

// GNUTLS_E_AGAIN, -28, becomes value 28 here. Pass only negative codes, since 0 would read as
// success.
asio::error_code tls_error(int gnutls_code) { return {-gnutls_code, error_category()}; }

// Brackets keep an IPv6 address apart from its port: "::1" and 80 give "[::1]:80", while a name or
// an already bracketed host is used as it is.
std::string host_port(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos && !host.starts_with('[') ? fmt::format("[{}]:{}", host, port)
                                                                             : fmt::format("{}:{}", host, port);
}

}  // namespace

const asio::error_category& error_category() {
  // Asio compares categories by address, so there has to be one instance for the whole program.
  static TlsCategory category;
  return category;
}

Credentials credentials_for(std::string_view org_id) {
  return {util::org_key::psk_identity(org_id), util::org_key::channel_key(org_id)};
}

// The session works on memory: what it sends piles up in `out` (written to the socket by the coroutines
// below), what it reads comes from `in` (filled from the socket when it asks for more).
struct Stream::Impl {
  gnutls_session_t session = nullptr;
  gnutls_psk_client_credentials_t client_cred = nullptr;
  gnutls_psk_server_credentials_t server_cred = nullptr;
  Credentials expected;  // the server's: what the client must name and prove
  std::vector<std::uint8_t> in;
  // Bytes of `in` before this position have been handed to GnuTLS; it never passes in.size(),
  // which keeps the subtraction in pull from wrapping.
  std::size_t in_pos = 0;
  std::vector<std::uint8_t> out;
  bool closed = false;  // the peer's TLS close arrived
  std::uint64_t received = 0;

  ~Impl() {
    // The session goes first because it still refers to the credentials. A handle that setup did
    // not reach is null and is skipped, so a half-finished setup can be destroyed too.
    if (session != nullptr) gnutls_deinit(session);
    if (client_cred != nullptr) gnutls_psk_free_client_credentials(client_cred);
    if (server_cred != nullptr) gnutls_psk_free_server_credentials(server_cred);
    std::fill(expected.key.begin(), expected.key.end(), 0);
  }

  // Takes everything offered, so GnuTLS never sees a full transport. Nothing reaches the peer
  // until a coroutine calls flush.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const std::size_t have = self->in.size() - self->in_pos;
    // An empty buffer means "not yet", not the end: EAGAIN makes the library call return
    // GNUTLS_E_AGAIN, on which the coroutines call fill. Returning 0 would tell GnuTLS that the
    // connection had ended.
    if (have == 0) {
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t take = std::min(have, n);
    std::memcpy(data, self->in.data() + self->in_pos, take);
    self->in_pos += take;
    // Once all is taken, the buffer restarts at zero, which spares fill from moving bytes.
    if (self->in_pos == self->in.size()) {
      self->in.clear();
      self->in_pos = 0;
    }
    return static_cast<ssize_t>(take);
  }
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* self = static_cast<Impl*>(p);
    // GnuTLS asks this before it would wait for input. It must not wait here, so the answer is
    // either "data is there" or the same EAGAIN as in pull.
    if (self->in.size() > self->in_pos) return 1;
    gnutls_transport_set_errno(self->session, EAGAIN);
    return -1;
  }
  // The server's look-up of the key the client names: only the organisation's identity has one.
  static int server_key(gnutls_session_t session, const gnutls_datum_t* username, gnutls_datum_t* key) {
    // Set by setup through gnutls_session_set_ptr; this callback gets only the session and has no
    // other way to the Impl.
    auto* self = static_cast<Impl*>(gnutls_session_get_ptr(session));
    const std::string_view named(reinterpret_cast<const char*>(username->data), username->size);
    if (self == nullptr || !util::org_key::equal_in_constant_time(named, self->expected.identity)) return -1;
    // GnuTLS takes over this copy and frees it itself, so it must come from gnutls_malloc and
    // cannot point into expected.key.
    key->data = static_cast<unsigned char*>(gnutls_malloc(self->expected.key.size()));
    if (key->data == nullptr) return -1;
    std::memcpy(key->data, self->expected.key.data(), self->expected.key.size());
    key->size = static_cast<unsigned int>(self->expected.key.size());
    return 0;
  }

  // Prepares the session for one side and returns 0 or a negative GnuTLS code. On an early return
  // the handles made so far stay in the members for the destructor to release. It is meant to run
  // once per Impl, before the handshake.
  int setup(bool server, const Credentials& creds) {
    int rc = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
    if (rc < 0) return rc;
    const char* where = nullptr;
    if ((rc = gnutls_priority_set_direct(session, kPriorities, &where)) < 0) return rc;
    if (server) {
      // The server keeps the credentials because server_key needs them later, when the client's
      // hello is processed; the client hands its own to GnuTLS right here.
      expected = creds;
      if ((rc = gnutls_psk_allocate_server_credentials(&server_cred)) < 0) return rc;
      gnutls_psk_set_server_credentials_function2(server_cred, &Impl::server_key);
      if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_PSK, server_cred)) < 0) return rc;
    } else {
      if ((rc = gnutls_psk_allocate_client_credentials(&client_cred)) < 0) return rc;
      const gnutls_datum_t id{reinterpret_cast<unsigned char*>(const_cast<char*>(creds.identity.data())),
                              static_cast<unsigned int>(creds.identity.size())};
      const gnutls_datum_t k{const_cast<unsigned char*>(creds.key.data()), static_cast<unsigned int>(creds.key.size())};
      // The key is passed as raw bytes, not as hexadecimal text.
      if ((rc = gnutls_psk_set_client_credentials2(client_cred, &id, &k, GNUTLS_PSK_KEY_RAW)) < 0) return rc;
      if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_PSK, client_cred)) < 0) return rc;
    }
    // GnuTLS keeps this raw pointer for the callbacks, so the Impl must not change its address.
    // The Stream holds it through a unique_ptr, which keeps it in place.
    gnutls_session_set_ptr(session, this);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &Impl::push);
    gnutls_transport_set_pull_function(session, &Impl::pull);
    gnutls_transport_set_pull_timeout_function(session, &Impl::pull_timeout);
    return 0;
  }
};

// The one friend of Stream: it lets the free functions connect and accept reach the private
// constructor, the socket and the session.
struct Access {
  static std::unique_ptr<Stream> make(asio::ip::tcp::socket socket) {
    return std::unique_ptr<Stream>(new Stream(std::move(socket)));
  }
  static Stream::Impl& impl(Stream& s) { return *s.impl_; }
  static asio::ip::tcp::socket& socket(Stream& s) { return s.socket_; }
};

namespace {

using Tuple = std::tuple<asio::error_code, std::size_t>;
// Failures come back as an error_code inside the tuple instead of being thrown, which lets the
// coroutines below return them as values.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes what the session has put out.
asio::awaitable<asio::error_code> flush(asio::ip::tcp::socket& socket, Stream::Impl& impl) {
  if (impl.out.empty()) co_return asio::error_code{};
  std::vector<std::uint8_t> pending;
  // The bytes move into this coroutine's frame, where they stay put during the write. Output that
  // the session adds meanwhile lands in a fresh vector and cannot reallocate the one being sent.
  pending.swap(impl.out);
  auto op = asio::async_write(socket, asio::buffer(pending), kTuple);
  auto [ec, n] = co_await std::move(op);
  co_return ec;
}

// Reads more of what the peer sent into the session's input.
asio::awaitable<asio::error_code> fill(asio::ip::tcp::socket& socket, Stream::Impl& impl) {
  // With 12 bytes buffered and 5 taken, the other 7 move to the front and new data is read in
  // behind them.
  if (impl.in_pos > 0) {  // drop what the session has taken (at most a partial record stays)
    impl.in.erase(impl.in.begin(), impl.in.begin() + static_cast<std::ptrdiff_t>(impl.in_pos));
    impl.in_pos = 0;
  }
  const std::size_t at = impl.in.size();
  impl.in.resize(at + kReadStep);
  auto op = socket.async_read_some(asio::buffer(impl.in.data() + at, kReadStep), kTuple);
  auto [ec, n] = co_await std::move(op);
  // Cut back to what really arrived: 7 kept bytes and 100 read leave 107. This also runs when the
  // read failed, so that padding is never taken for input.
  impl.in.resize(at + n);
  // A read of nothing without an error is turned into an end of stream, otherwise the callers
  // would loop without progress.
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

// Calls gnutls_handshake until it succeeds or fails for good, supplying input in between. It has
// no limit of its own; connect and accept wrap it in limited.
asio::awaitable<asio::error_code> handshake(asio::ip::tcp::socket& socket, Stream::Impl& impl) {
  for (;;) {
    const int rc = gnutls_handshake(impl.session);
    // Flushed before rc is looked at: on success the last handshake message may still be waiting
    // in `out`, and before a read the peer may need our message in order to answer.
    auto flush_op = flush(socket, impl);
    if (auto ec = co_await std::move(flush_op); ec) co_return ec;
    if (rc == GNUTLS_E_SUCCESS) co_return asio::error_code{};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      auto fill_op = fill(socket, impl);
      if (auto ec = co_await std::move(fill_op); ec) co_return ec;
      continue;
    }
    // Non-fatal results, such as a warning alert, leave the session usable, so the handshake is
    // simply called again.
    if (gnutls_error_is_fatal(rc) == 0) continue;
    co_return tls_error(rc);
  }
}

// `op` with a limit: on time-out the socket is closed, which ends the operation, and `timed_out` comes back.
asio::awaitable<asio::error_code> limited(asio::ip::tcp::socket& socket, asio::awaitable<asio::error_code> op,
                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), limit);
  // The first to complete wins and the other is cancelled. Index 0 is the operation; its
  // error_code is an ordinary result, so a failure comes back at once without waiting for the
  // timer.
  auto r = co_await (std::move(op) || timer.async_wait(kTuple));
  if (r.index() == 0) co_return std::get<0>(r);
  asio::error_code ignored;
  socket.close(ignored);
  co_return asio::error::timed_out;
}

std::string handshake_text(const asio::error_code& ec) {
  if (ec == asio::error::timed_out) return "no handshake in time";
  // A peer that rejects the key may just drop the connection, so during the handshake these two
  // errors are worded as a key problem.
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return "closed by the peer (the key was not proved)";
  return ec.message();
}

}  // namespace

// Both addresses are stored now because a closed socket can no longer report them. The error_code
// overloads leave an empty endpoint where the throwing ones would end the construction.
Stream::Stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)), impl_(std::make_unique<Impl>()) {
  asio::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
  local_ = socket_.local_endpoint(ec);
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Stream::~Stream() = default;

void Stream::close() {
  asio::error_code ec;
  socket_.close(ec);
}

std::uint64_t Stream::bytes_received() const { return impl_->received; }

std::string Stream::description() const {
  auto name = [](const char* n) { return std::string(n != nullptr ? n : "?"); };
  return fmt::format("{} {} {} {}", name(gnutls_protocol_get_name(gnutls_protocol_get_version(impl_->session))),
                     name(gnutls_kx_get_name(gnutls_kx_get(impl_->session))),
                     name(gnutls_group_get_name(gnutls_group_get(impl_->session))),
                     name(gnutls_cipher_get_name(gnutls_cipher_get(impl_->session))));
}

// Returns as soon as one call to GnuTLS yields plain text, which may be less than the buffer
// holds. It loops only while the session lacks a complete record or reports something non-fatal.
asio::awaitable<Tuple> Stream::read_some(asio::mutable_buffer buffer) {
  // An empty buffer succeeds with 0 bytes at once, so that it is not mistaken for the end of the
  // stream.
  if (buffer.size() == 0) co_return Tuple{asio::error_code{}, 0};
  for (;;) {
    // The end is remembered, so later reads report it again without going back to the session or
    // the socket.
    if (impl_->closed) co_return Tuple{asio::error::eof, 0};
    const ssize_t rc = gnutls_record_recv(impl_->session, buffer.data(), buffer.size());
    if (rc > 0) {
      impl_->received += static_cast<std::uint64_t>(rc);
      co_return Tuple{asio::error_code{}, static_cast<std::size_t>(rc)};
    }
    if (rc == 0) {
      impl_->closed = true;
      co_return Tuple{asio::error::eof, 0};
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // This goes out before waiting for input, since the peer may be waiting for it in turn.
      auto flush_op = flush(socket_, *impl_);  // e.g. a key update's answer
      if (auto ec = co_await std::move(flush_op); ec) co_return Tuple{ec, 0};
      auto fill_op = fill(socket_, *impl_);
      if (auto ec = co_await std::move(fill_op); ec) co_return Tuple{ec, 0};
      continue;
    }
    if (rc == GNUTLS_E_PREMATURE_TERMINATION) co_return Tuple{asio::error::eof, 0};
    if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
    co_return Tuple{tls_error(static_cast<int>(rc)), 0};
  }
}

// Encrypts up to one batch into memory, then sends it in one go. Of a 600 KiB buffer a call takes
// 256 KiB, and the caller offers the rest again, as asio::async_write does.
asio::awaitable<Tuple> Stream::write_some(asio::const_buffer buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  const std::size_t want = std::min(buffer.size(), kWriteBatch);
  std::size_t done = 0;
  while (done < want) {
    // One call packs at most one record, normally up to 16 KiB of plain text, so a full batch
    // takes several rounds.
    const ssize_t rc = gnutls_record_send(impl_->session, data + done, want - done);
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      continue;
    }
    // Neither data nor done has changed, so the repeat passes the same arguments, as GnuTLS
    // requires after such a result.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;  // the push never blocks
    co_return Tuple{tls_error(static_cast<int>(rc)), 0};
  }
  auto flush_op = flush(socket_, *impl_);
  if (auto ec = co_await std::move(flush_op); ec) co_return Tuple{ec, 0};
  // Bytes are reported only once the whole batch has gone to the socket; a failure on the way
  // reports 0.
  co_return Tuple{asio::error_code{}, done};
}

asio::awaitable<void> Stream::shutdown(std::chrono::milliseconds limit) {
  // After a close there is nobody left to tell, and only the harmless second close() remains.
  if (socket_.is_open()) {
    (void)gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
    auto flush_op = flush(socket_, *impl_);
    // A peer that has stopped reading could block this write, so it gets the limit; on time-out
    // the socket is already closed and the calls below merely fill their ignored error code.
    auto op = limited(socket_, std::move(flush_op), limit);
    (void)co_await std::move(op);
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  close();
}

asio::awaitable<void> Stream::finish_writing() {
  (void)gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
  // The TLS close has to leave before the TCP half-close, after which nothing more can be sent.
  // Unlike shutdown, this wait has no limit.
  auto flush_op = flush(socket_, *impl_);
  (void)co_await std::move(flush_op);
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<Result<std::unique_ptr<Stream>>> connect(std::string host, std::uint16_t port, Credentials credentials,
                                                         ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::string bare = host;
  // The resolver wants the address without brackets, so "[::1]" becomes "::1"; host_port puts them
  // back for the messages.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string where = host_port(bare, port);
  asio::ip::tcp::socket socket(ex);
  // The lambda works on this frame's variables by reference. It is a named variable because its
  // coroutine uses the captures for as long as it runs.
  auto connect_task = [&]() -> asio::awaitable<asio::error_code> {
    asio::ip::tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto resolve_op = resolver.async_resolve(bare, service, kTuple);
    auto [rec, endpoints] = co_await std::move(resolve_op);
    if (rec) co_return rec;
    if (endpoints.empty()) co_return asio::error::host_not_found;
    // Without a fixed source address, async_connect tries the endpoints in turn by itself.
    // Otherwise the loop below does so, because each socket must be bound before it connects.
    if (!options.local || options.local->is_unspecified()) {
      auto connect_op = asio::async_connect(socket, endpoints, kTuple);
      auto [cec, ep] = co_await std::move(connect_op);
      co_return cec;
    }
    asio::error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      const auto target = entry.endpoint();
      asio::error_code oec;
      // A failed attempt leaves the socket open, possibly for the other address family, so each
      // target starts with a new one.
      if (socket.is_open()) socket.close(oec);
      socket.open(target.protocol(), oec);
      // Port 0 lets the system choose the source port. A target of the other family is tried
      // unbound, since binding it to this address would fail.
      if (!oec && target.address().is_v4() == options.local->is_v4()) socket.bind(asio::ip::tcp::endpoint(*options.local, 0), oec);
      if (oec) {
        cec = oec;
        continue;
      }
      auto connect_op = socket.async_connect(target, kTuple);
      auto [e] = co_await std::move(connect_op);
      // If no target works, the error of the last one tried is what gets reported.
      cec = e;
      if (!cec) break;
    }
    co_return cec;
  };
  // The limit covers the name look-up and all attempts together, not each of them.
  auto connect_op = limited(socket, connect_task(), options.connect_limit);
  if (auto ec = co_await std::move(connect_op); ec) {
    if (ec == asio::error::timed_out)
      co_return fail(fmt::format("connect {}: timed out after {} ms", where, options.connect_limit.count()));
    co_return fail(fmt::format("connect {}: {}", where, ec.message()));
  }
  asio::error_code nd;
  // Small writes go out at once instead of waiting to be merged. A failure is ignored because the
  // connection works without it.
  socket.set_option(asio::ip::tcp::no_delay(true), nd);
  platform::process::set_close_on_exec(socket.native_handle());
  auto stream = Access::make(std::move(socket));
  // From here on the socket belongs to the Stream, whose destructor closes it on any early return.
  if (const int rc = Access::impl(*stream).setup(false, credentials); rc < 0)
    co_return fail(fmt::format("handshake with {}: {}", where, gnutls_strerror(rc)));
  // Creating the coroutine does not start it; it runs when limited awaits it, so the timer covers
  // all of it.
  auto hs = handshake(Access::socket(*stream), Access::impl(*stream));
  auto hs_op = limited(Access::socket(*stream), std::move(hs), options.handshake_limit);
  if (auto ec = co_await std::move(hs_op); ec) {
    stream->close();
    co_return fail(fmt::format("handshake with {}: {}", where, handshake_text(ec)));
  }
  co_return stream;
}

// The prefix links this to connect, so the wording there must not change alone. A session that
// could not be set up carries it too, whereas the errors of accept begin with "handshake: " and do
// not match.
bool is_handshake_failure(const Error& e) { return e.message.starts_with("handshake with "); }

asio::awaitable<Result<std::unique_ptr<Stream>>> accept(asio::ip::tcp::socket socket, Credentials credentials,
                                                        AcceptOptions options) {
  asio::error_code nd;
  socket.set_option(asio::ip::tcp::no_delay(true), nd);
  auto stream = Access::make(std::move(socket));
  if (const int rc = Access::impl(*stream).setup(true, credentials); rc < 0) {
    stream->close();
    co_return fail(fmt::format("handshake: {}", gnutls_strerror(rc)));
  }
  auto hs = handshake(Access::socket(*stream), Access::impl(*stream));
  auto hs_op = limited(Access::socket(*stream), std::move(hs), options.handshake_limit);
  if (auto ec = co_await std::move(hs_op); ec) {
    stream->close();
    // The text names no peer, as accept is given only a socket.
    co_return fail(fmt::format("handshake: {}", handshake_text(ec)));
  }
  co_return stream;
}

}  // namespace zembra::network::channel
