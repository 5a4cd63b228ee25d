/*
 * Turns one peer GET into a single channel request and sorts the outcome: an error when no reply
 * came, otherwise a PeerReply whose status and flags the caller must check.
 */
#include "admin/peer_request.h"

#include "network/channel/http.h"

namespace zembra::admin {

namespace channel = network::channel;

asio::awaitable<Result<PeerReply>> peer_get(channel::Credentials credentials, std::string base, std::string path,
                                            std::chrono::milliseconds timeout) {
  if (credentials.identity.empty()) co_return fail("no organisation key");
  const auto to = channel::parse_base_url(base);
  if (!to) co_return fail("not an http://host:port address: " + base);
  channel::HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.deadline = timeout;
  request.max_body = kPeerBodyLimit;
  // Built as a named local before the co_await, because g++ 12 destroys temporaries inside a
  // co_await expression twice.
  auto asking = channel::http_request(std::move(credentials), *to, std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  co_return PeerReply{reply->status, std::move(reply->body), reply->too_large, std::move(reply->body_error)};
}

}  // namespace zembra::admin
