#include "admin/peer_request.h"

#include "platform/http.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"

namespace zembra::admin {

namespace http = platform::http;

asio::awaitable<Result<PeerReply>> peer_get(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  return platform::own_thread::run<Result<PeerReply>>(
      platform::shared_runtime().executor(), [request](const http::CancelToken& token) -> Result<PeerReply> {
        PeerReply out;
        bool head_seen = false;
        auto sent = http::send_streaming(
            request,
            [&](const http::Response& head) {
              head_seen = true;
              out.status = head.status;
              return head.ok();
            },
            [&](std::string_view chunk) {
              if (chunk.size() > kPeerBodyLimit - out.body.size()) {
                out.too_large = true;
                out.body.clear();
                out.body.shrink_to_fit();
                return false;
              }
              out.body.append(chunk);
              return true;
            },
            &token);
        if (!sent) {
          if (!head_seen) return std::unexpected(sent.error());
          out.body_error = sent.error().message;
          out.body.clear();
          return out;
        }
        out.status = sent->status;
        return out;
      });
}

}  // namespace zembra::admin
