#include "network/channel/http.h"


#include <charconv>

#include <fmt/format.h>

namespace zembra::network::channel {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string host_header(const BaseUrl& to) {
  return to.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", to.host, to.port)
                                                : fmt::format("{}:{}", to.host, to.port);
}

// "HTTP/1.1 204 No Content" -> 204.
std::optional<int> status_of(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  if (!line.starts_with("HTTP/1.")) return std::nullopt;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  int status = 0;
  const char* first = line.data() + sp + 1;
  auto [ptr, ec] = std::from_chars(first, first + 3, status);
  if (ec != std::errc() || ptr != first + 3 || status < 100 || status > 999) return std::nullopt;
  return status;
}

asio::awaitable<Result<HttpReply>> send_and_read(Stream& stream, std::string text, std::size_t max_head) {
  auto write_op = asio::async_write(stream, asio::buffer(text), kTuple);
  if (auto [ec, n] = co_await std::move(write_op); ec) co_return fail(fmt::format("send request: {}", ec.message()));
  std::string head;
  std::array<char, 4096> buf{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= max_head) co_return fail("reply head too large");
    const std::size_t room = std::min(buf.size(), max_head - head.size());
    auto read_op = stream.async_read_some(asio::buffer(buf.data(), room), kTuple);
    auto [ec, n] = co_await std::move(read_op);
    head.append(buf.data(), n);
    if (ec) {
      if (head.find("\r\n") != std::string::npos) break;  // the status line arrived before the end
      co_return fail(fmt::format("read reply: {}", ec == asio::error::eof ? "early eof" : ec.message()));
    }
  }
  const auto status = status_of(head);
  if (!status) co_return fail("reply is not HTTP");
  co_return HttpReply{*status};
}

}  // namespace

std::optional<BaseUrl> parse_base_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  BaseUrl out;
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = url.substr(slash);
    url = url.substr(0, slash);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    out.prefix = std::string(prefix);
  }
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(url.substr(1, close - 1));
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = url.rfind(':');
    out.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

asio::awaitable<Result<HttpReply>> http_request(Credentials credentials, BaseUrl to, HttpRequest request) {
  // One deadline for everything: the connect and the handshake get what is left of it, then the request
  // and the reply.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = request.deadline;
  auto connect_op = connect(to.host, to.port, std::move(credentials), {.connect_limit = limit, .handshake_limit = limit});
  auto stream = co_await std::move(connect_op);
  if (!stream) co_return std::unexpected(stream.error());
  std::string text = fmt::format("{} {}{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", request.method, to.prefix,
                                 request.path, host_header(to));
  if (!request.body.empty() || request.method == "POST")
    text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n",
                        request.content_type.empty() ? "application/octet-stream" : request.content_type,
                        request.body.size());
  text += "\r\n";
  text += request.body;
  const auto used = std::chrono::steady_clock::now() - start;
  const auto left = used < limit ? limit - used : std::chrono::steady_clock::duration::zero();
  auto exchange_op = send_and_read(**stream, std::move(text), request.max_reply_head);
  auto limited = within(**stream, std::move(exchange_op), left);
  auto reply = co_await std::move(limited);
  if (!reply) co_return fail(fmt::format("no reply within {} ms", limit.count()));
  if (*reply) {
    auto bye = (*stream)->shutdown(std::chrono::milliseconds(200));
    co_await std::move(bye);
  }
  co_return std::move(*reply);
}

Result<HttpReply> http_request_blocking(const Credentials& credentials, const BaseUrl& to, const HttpRequest& request) {
  asio::io_context io;
  std::optional<Result<HttpReply>> out;
  asio::co_spawn(io, http_request(credentials, to, request),
                 [&out](std::exception_ptr e, Result<HttpReply> r) {
                   if (e) {
                     out = fail("request failed");
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  return out ? std::move(*out) : fail("request failed");
}

}  // namespace zembra::network::channel
