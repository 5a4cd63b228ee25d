/*
 * Both public calls take one path and differ only in a flag. limited() sets the deadline and the
 * error prefix, exchange() orders the two frames, read_statement() takes the peer's frame off the
 * stream, and check() accepts or refuses it. The stream must already be connected, because its two
 * endpoints are both sent and compared.
 */
#include "network/channel/statement.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tcp_sync/frame.h"
#include "util/utf8.h"

namespace zembra::network::channel {
namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = plain(ep.address());
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string statement_text(const Stream& stream, const Statement& mine) {
  nlohmann::json j = nlohmann::json::object();
  j["node_id"] = mine.node_id;
  // An unknown epoch goes out as JSON null, which check() on the other side turns back into
  // nullopt.
  j["epoch"] = mine.epoch ? nlohmann::json(*mine.epoch) : nlohmann::json();
  j["from"] = endpoint_text(stream.local_endpoint());
  j["to"] = endpoint_text(stream.remote_endpoint());
  return j.dump();
}

// The peer's statement, checked against this side's view of the connection.
Result<Statement> check(const Stream& stream, const std::vector<std::uint8_t>& body) {
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so the
  // next line refuses it too.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return fail("a statement that is not a JSON object");
  // A value that is not a string counts as absent, so get() cannot throw on a wrong type.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto node = text("node_id"), from = text("from"), to = text("to");
  if (!node || node->empty() || node->size() > kMaxNodeIdBytes || !utf8::is_valid(*node))
    return fail("a statement without a usable node id");
  if (!from || !to) return fail("a statement without the connection's addresses");
  // The peer's own address must be the one this side is connected to, and the address it is connected to
  // this side's own: otherwise a host in between carries the connection.
  if (*from != endpoint_text(stream.remote_endpoint()) || *to != endpoint_text(stream.local_endpoint()))
    return fail(fmt::format("node {} states a connection from {} to {}, but this one is from {} to {} (relayed by "
                            "another host) — refused",
                            *node, *from, *to, endpoint_text(stream.remote_endpoint()),
                            endpoint_text(stream.local_endpoint())));
  Statement out{*node, std::nullopt};
  // The epoch is optional: when it is missing, null or not an integer, the statement still stands,
  // with nullopt.
  if (auto e = j.find("epoch"); e != j.end() && e->is_number_integer()) out.epoch = e->get<std::int64_t>();
  return out;
}

asio::awaitable<Result<Statement>> read_statement(Stream& stream) {
  std::array<std::uint8_t, 4> len{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len), asio::experimental::as_tuple(asio::use_awaitable));
  // The server side writes nothing when it refuses a statement, so a client can meet that refusal
  // here as an end of stream.
  if (ec == asio::error::eof)
    co_return fail("the peer closed without saying which node it is (a connection relayed by another host, or an "
                   "older build)");
  if (ec) co_return fail(fmt::format("no statement ({})", tcp_sync::io_error_text(ec)));
  // Big-endian: the bytes 0, 0, 1, 2 give 256 + 2 = 258.
  const std::uint32_t size = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                             (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // The length is the peer's claim and could be close to 4 GiB, so it is checked before the buffer
  // is allocated.
  if (size > kMaxStatementBytes)
    co_return fail(fmt::format("a statement of {} bytes (max {})", size, kMaxStatementBytes));
  std::vector<std::uint8_t> body(size);
  auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec2) co_return fail(fmt::format("statement cut short ({})", tcp_sync::io_error_text(ec2)));
  co_return check(stream, body);
}

// One side has to write first, since two sides both waiting to read would sit there until the
// deadline. On the server, a failed read or check returns before its own statement is written.
asio::awaitable<Result<Statement>> exchange(Stream& stream, Statement mine, bool client) {
  const std::string text = statement_text(stream, mine);
  if (client) {
    // The operation is built outside the co_await because g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto write_op = tcp_sync::write_frame(stream, text);
    if (auto w = co_await std::move(write_op); !w) co_return std::unexpected(w.error());
  }
  auto read_op = read_statement(stream);
  auto theirs = co_await std::move(read_op);
  if (!theirs) co_return theirs;
  if (!client) {
    auto write_op = tcp_sync::write_frame(stream, text);
    if (auto w = co_await std::move(write_op); !w) co_return std::unexpected(w.error());
  }
  co_return theirs;
}

asio::awaitable<Result<Statement>> limited(Stream& stream, Statement mine, bool client, std::chrono::milliseconds limit) {
  // Taken before the exchange, so the error texts below do not need a stream that is still
  // connected.
  const std::string peer = endpoint_text(stream.remote_endpoint());
  auto op = network::channel::within(stream, exchange(stream, std::move(mine), client), limit);
  auto r = co_await std::move(op);
  // The result has two layers: the outer one is empty when the limit ran out, the inner one
  // carries the exchange's own error.
  if (!r) co_return fail(fmt::format("identity of {}: no statement within {} ms", peer, limit.count()));
  if (!*r) co_return fail(fmt::format("identity of {}: {}", peer, r->error().message));
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<Result<Statement>> state_to_server(Stream& stream, Statement mine, std::chrono::milliseconds limit) {
  auto op = limited(stream, std::move(mine), true, limit);
  co_return co_await std::move(op);
}

asio::awaitable<Result<Statement>> state_to_client(Stream& stream, Statement mine, std::chrono::milliseconds limit) {
  auto op = limited(stream, std::move(mine), false, limit);
  co_return co_await std::move(op);
}

// Relies on the prefix that limited() puts on both of its errors; change the wording in both
// places together.
bool is_identity_failure(const Error& e) { return e.message.starts_with("identity of "); }

}  // namespace zembra::network::channel
