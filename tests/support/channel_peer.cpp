/*
 * Lets tests speak over a network::channel stream, either directly with blocking calls or through
 * a relay in front of a plain TCP back end. A ChannelConn comes from connect or accept, exchanges
 * a statement naming its node, and then writes and reads; a client given no node id puts the
 * statement off until its first write. Each call runs one coroutine on the connection's io_context
 * until that context has no work left. ChannelFront instead runs its own context on a thread,
 * where one coroutine accepts connections and another per connection copies bytes both ways.
 */
#include "support/channel_peer.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include "tcp_sync/frame.h"

namespace zembra::test {

using asio::ip::tcp;

// Turns a coroutine into a blocking call: the completion handler stores the result in out, and
// run() returns once the context is out of work. Other work pending on the same context is
// therefore run too, and endless work would keep this from returning.
template <class T>
T ChannelConn::run(asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(*io_, std::move(op), [&out](std::exception_ptr, T v) { out = std::move(v); });
  // A context that ran out of work counts as stopped, and run() would return at once without
  // restart().
  io_->restart();
  io_->run();
  return std::move(*out);
}

// own is null when the context belongs to the caller, who must then keep it alive as long as the
// connection; io points to the context in both cases.
ChannelConn::ChannelConn(std::shared_ptr<asio::io_context> own, asio::io_context* io,
                         std::unique_ptr<network::channel::Stream> stream)
    : own_(std::move(own)), io_(io), stream_(std::move(stream)) {}

ChannelConn::~ChannelConn() {
  // The stream pointer is null once the connection has been moved from, so only the final holder
  // closes it.
  if (stream_) stream_->close();
}

std::optional<ChannelConn> ChannelConn::connect(std::uint16_t port, std::string_view org_id, std::string host,
                                                std::optional<std::string> node_id) {
  auto io = std::make_shared<asio::io_context>();
  std::optional<Result<std::unique_ptr<network::channel::Stream>>> out;
  asio::co_spawn(*io, network::channel::connect(host, port, network::channel::credentials_for(org_id),
                                                {.connect_limit = std::chrono::seconds(5),
                                                 .handshake_limit = std::chrono::seconds(5)}),
                 [&out](std::exception_ptr, Result<std::unique_ptr<network::channel::Stream>> r) { out = std::move(r); });
  io->run();
  // Two ways to fail: the handler never delivered a result, or it delivered an error.
  if (!out || !*out) return std::nullopt;
  // Taken before io is moved into the same call, where the order in which arguments are evaluated
  // is not fixed.
  asio::io_context* raw = io.get();
  ChannelConn c(std::move(io), raw, std::move(**out));
  // Must be set before state(), which chooses the client or server side by it.
  c.client_ = true;
  if (node_id && !c.state(*node_id)) return std::nullopt;
  return c;
}

std::optional<ChannelConn> ChannelConn::accept(asio::io_context& io, tcp::socket socket, std::string_view org_id,
                                               std::string node_id) {
  std::optional<Result<std::unique_ptr<network::channel::Stream>>> out;
  asio::co_spawn(io, network::channel::accept(std::move(socket), network::channel::credentials_for(org_id)),
                 [&out](std::exception_ptr, Result<std::unique_ptr<network::channel::Stream>> r) { out = std::move(r); });
  // The caller may already have run this context, for instance to accept the socket.
  io.restart();
  io.run();
  if (!out || !*out) return std::nullopt;
  ChannelConn c(nullptr, &io, std::move(**out));
  if (!c.state(std::move(node_id))) return std::nullopt;
  return c;
}

bool ChannelConn::state(std::string node_id) {
  const bool client = client_;
  // The captures live in the lambda object, not in the coroutine. That works because run() blocks
  // until the coroutine is done, and the object lasts to the end of this statement.
  auto r = run([this, client, node_id]() -> asio::awaitable<Result<network::channel::Statement>> {
    network::channel::Statement mine{node_id, std::nullopt};
    if (client) co_return co_await network::channel::state_to_server(*stream_, mine);
    co_return co_await network::channel::state_to_client(*stream_, mine);
  }());
  if (!r) return false;
  // Having a value here also tells write() that the statement has been made.
  stated_ = *r;
  return true;
}

bool ChannelConn::write(std::string_view bytes) {
  if (client_ && !stated_) {
    // The node id the frame names, when it is a frame of JSON that names one.
    std::string node = "test-client";
    // Skips the four bytes before the JSON; min keeps substr from throwing on shorter input. At
    // most 4096 bytes are searched, without parsing them.
    const std::string_view head = bytes.substr(std::min<std::size_t>(4, bytes.size()), 4096);
    constexpr std::string_view key = R"("node_id":")";
    if (auto at = head.find(key); at != std::string_view::npos) {
      const auto from = at + key.size();
      // For {"node_id":"n1"} the key starts at 1 and is 11 long, so from is 12, end is 14 and the
      // id is n1. An empty id, or one whose closing quote is not found, leaves the default name.
      if (auto end = head.find('"', from); end != std::string_view::npos && end > from)
        node = std::string(head.substr(from, end - from));
    } else if (bytes.size() > 4 && bytes.size() < 65536) {  // the array form: [org, node, changes]
      // With exceptions turned off, bad JSON gives a value that is no array, and the default name
      // stays.
      auto j = nlohmann::json::parse(bytes.substr(4), nullptr, false);
      if (j.is_array() && j.size() > 1 && j[1].is_string() && !j[1].get<std::string>().empty())
        node = j[1].get<std::string>();
    }
    if (!state(node)) return false;
  }
  return run([this, bytes]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }());
}

std::optional<std::string> ChannelConn::read_frame() {
  return run([this]() -> asio::awaitable<std::optional<std::string>> {
    auto r = co_await tcp_sync::read_frame(*stream_);
    // An error and the end of the stream both come back as nullopt.
    if (!r) co_return std::nullopt;
    co_return std::string(r->begin(), r->end());
  }());
}

// Collects bytes until the stream ends or the limit passes. The result is what arrived so far in
// both cases, so the caller can't tell one from the other.
std::string ChannelConn::read_all(std::chrono::milliseconds limit) {
  return run([this, limit]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([s = stream_.get()](asio::error_code ec) {
      // Closing the stream makes the pending read fail, which ends the loop. A cancelled timer
      // arrives with an error and closes nothing.
      if (!ec) s->close();
    });
    std::string out;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      // Appended before ec is checked, as a read may deliver its last bytes together with an
      // error.
      out.append(buf, n);
      if (ec) break;
    }
    timer.cancel();
    co_return out;
  }());
}

void ChannelConn::finish_writing() {
  // run() must return a value, hence the bool that nobody reads.
  run([this]() -> asio::awaitable<bool> {
    co_await stream_->finish_writing();
    co_return true;
  }());
}

void ChannelConn::close() {
  if (stream_) stream_->close();
}

struct ChannelFront::Impl {
  // Declared before the acceptor and so destroyed after it, as the acceptor uses this context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  network::channel::Credentials credentials;
  tcp::endpoint backend;
  // Raised on the front's thread and read by the test's, hence atomic.
  std::atomic<int> refused{0};
  std::thread thread;
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Copies one direction until a read or write fails. Bytes that come with the final error are still
// forwarded, and telling the other side about the end is left to the caller.
template <class From, class To>
asio::awaitable<void> pipe(From& from, To& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
}

asio::awaitable<void> carry(ChannelFront::Impl* impl, tcp::socket socket) {
  auto s = co_await network::channel::accept(std::move(socket), impl->credentials);
  if (!s) {
    // Counts failed channel handshakes only; an unreachable back end ends the connection without
    // being counted.
    ++impl->refused;
    co_return;
  }
  tcp::socket plain(impl->io);
  auto [cec] = co_await plain.async_connect(impl->backend, kTuple);
  if (cec) co_return;
  // Each side's end is passed on: the client's to the back end as a half-close, the back end's to the
  // client as the channel's close (so a client reading up to the close sees the end of the reply).
  network::channel::Stream& front = **s;
  auto up = [&]() -> asio::awaitable<void> {
    co_await pipe(front, plain);
    asio::error_code ignored;
    // Only sending is shut down, so the back end can still deliver the rest of its reply.
    plain.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto down = [&]() -> asio::awaitable<void> {
    co_await pipe(plain, front);
    co_await front.finish_writing();
  };
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions. pipe handles its errors as values instead of throwing, so the end
  // of one direction does not cancel the other.
  co_await (up() && down());
  front.close();
}

}  // namespace

ChannelFront::ChannelFront(int backend_port, std::string_view org_id, std::string host)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  impl_->credentials = network::channel::credentials_for(org_id);
  impl_->backend = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(backend_port));
  // Port 0 lets the system pick a free port, which is read back after binding.
  const tcp::endpoint at(asio::ip::make_address(host_), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captured pointer, for as
  // long as the coroutine runs.
  asio::co_spawn(impl_->io, [impl = impl_.get()]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow one does not hold up the next accept.
      asio::co_spawn(impl->io, carry(impl, std::move(socket)), asio::detached);
    }
  }, asio::detached);
  // Started last: the accept loop is already queued, so run() finds work and does not return at
  // once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ChannelFront::~ChannelFront() {
  // The waiting accept would keep run() going, so the context is stopped before the join;
  // connections still open are cut off.
  impl_->io.stop();
  impl_->thread.join();
}

std::string ChannelFront::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

int ChannelFront::refused() const { return impl_->refused.load(); }

}  // namespace zembra::test
