#pragma once
// HTTP/1.1 over the channel: how a device talks to the organisation's master and peers (the health check,
// the offline queue's replay, the administration's status and journal requests). One request per
// connection ("Connection: close"); no more than a capped head is ever read, and the body of a 2xx reply
// only when the request asks for it, up to its own cap (by Content-Length, chunked, or up to the close).
// The whole exchange (connect, handshake, request, reply) has one deadline.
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
  // 0: only the status line counts and the body is never read; otherwise a 2xx reply's body is read, up
  // to this many bytes.
  std::size_t max_body = 0;
};

struct HttpReply {
  int status = 0;
  bool ok() const { return status >= 200 && status <= 299; }
  // With max_body: the body of a 2xx reply, complete, or empty with one of the two marks below.
  std::string body{};
  bool too_large = false;    // the body is longer than max_body (what was read is dropped)
  std::string body_error{};  // the status line came, the body could not be read whole (why)
};

// Fails when no status line came: "connect …"/"handshake with …" (channel::connect), "no reply within {} ms",
// "reply is not HTTP", "reply head too large", "read reply: …", "send request: …". A failure after the
// status line (the body) is a reply with body_error.
asio::awaitable<Result<HttpReply>> http_request(Credentials credentials, BaseUrl to, HttpRequest request);

// The same on a private event loop of the calling thread (never on the runtime's threads).
Result<HttpReply> http_request_blocking(const Credentials& credentials, const BaseUrl& to, const HttpRequest& request);

}  // namespace zembra::network::channel
