#pragma once
// HTTP/1.1 over the channel: how a device talks to the organisation's master (its health check and the
// offline queue's replay). One request per connection ("Connection: close"); only the status line of the
// reply is used, and no more than a capped head is ever read. The whole exchange (connect, handshake,
// request, reply) has one deadline.
//
//   auto base = channel::parse_base_url("http://10.0.0.5:3002");
//   auto r = co_await channel::http_request(creds, *base, {.method = "GET", .path = "/healthz"});
//   auto r = channel::http_request_blocking(creds, *base, request);   // on a thread of its own
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "network/channel/channel.h"
#include "util/result.h"

namespace zembra::network::channel {

inline constexpr std::size_t kMaxReplyHeadBytes = 16 * 1024;

// "http://host:port/prefix" (an IPv6 host in brackets); no port: 80.
struct BaseUrl {
  std::string host;  // without brackets
  std::uint16_t port = 80;
  std::string prefix;  // the path after the port without trailing "/" ("" for none): request paths follow it
};
std::optional<BaseUrl> parse_base_url(std::string_view url);

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string content_type;  // with a body
  std::string body;
  std::chrono::milliseconds deadline{3'000};  // the whole exchange
  std::size_t max_reply_head = kMaxReplyHeadBytes;
};

struct HttpReply {
  int status = 0;
  bool ok() const { return status >= 200 && status <= 299; }
};

asio::awaitable<Result<HttpReply>> http_request(Credentials credentials, BaseUrl to, HttpRequest request);

// The same on a private event loop of the calling thread (never on the runtime's threads).
Result<HttpReply> http_request_blocking(const Credentials& credentials, const BaseUrl& to, const HttpRequest& request);

}  // namespace zembra::network::channel
