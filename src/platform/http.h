#pragma once
// Blocking HTTP client (libcurl), usable from any thread; run it on the blocking pool from async code.
// Only http:// and https:// URLs are accepted; TLS certificates are verified. Failures are values whose
// message starts with a stable kind: "timed out", "connection refused", "cannot connect", "cancelled",
// "TLS error", "invalid request", "transport error" (see is_timeout() and friends). Messages never
// contain the URL (it may carry keys).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zembra::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};          // whole exchange; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // TCP/TLS connect; 0 = libcurl's default (300 s)
  std::chrono::milliseconds headers_timeout{0};  // until the response headers are in; 0 = none
  std::chrono::milliseconds idle_timeout{0};     // without any byte received (a stalled peer); 0 = none
  // A minimum rate for the body: once the response's head is in, every `min_rate_window` must bring at
  // least `min_bytes_per_second` times its length in bytes, else the exchange ends with "timed out: less
  // than {n} bytes/s for {ms} ms" (a peer that trickles a byte now and then; the wait for the head is the
  // other limits' affair, so a slow server that then sends at speed is not cut). 0 for either = no minimum.
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::milliseconds min_rate_window{0};
  // The most body bytes send() keeps; a longer body ends the exchange with "response too large: more than
  // {n} bytes". 0 = no cap (send_streaming hands each chunk on and keeps none).
  std::uint64_t max_body_bytes = 0;
  bool follow_redirects = false;
  // When set: asked with every numeric address ("93.184.216.34", "::1") that the host of the URL, and of
  // each redirect, stands for, before anything is sent there (with or without a proxy); one false refuses
  // it and the send fails with "cannot connect: address refused". The connection then goes only to the
  // addresses asked.
  std::function<bool(const std::string& address)> allow_address{};
};

struct Response {
  int status = 0;
  std::string reason{};  // standard reason phrase of `status` ("" for a code without one)
  Headers headers{};     // as received, in order
  std::string body{};    // empty for send_streaming()

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
  bool ok() const { return status >= 200 && status < 300; }
};

// Shared between the caller and whoever may cancel; cancel() makes a running send end with "cancelled"
// within ~50 ms.
class CancelToken {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

Result<Response> send(const Request& request, const CancelToken* cancel = nullptr);

// Streaming: `on_head` gets status and headers once before any body byte; `on_chunk` gets body bytes
// as they arrive. Either returning false stops the transfer; that is not an error. The returned
// Response holds status and headers only.
using HeadCallback = std::function<bool(const Response&)>;
using ChunkCallback = std::function<bool(std::string_view)>;
Result<Response> send_streaming(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk,
                                 const CancelToken* cancel = nullptr);

// A query value form-encoded (application/x-www-form-urlencoded): letters, digits and "*-._" kept, a
// space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

std::string_view reason_phrase(int status);  // "Service Unavailable"; "" when unknown
// An HTTP Date header ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms) in Unix seconds; none when it
// does not read.
std::optional<std::int64_t> parse_http_date(std::string_view text);
std::string status_text(int status);         // "503 Service Unavailable"; "999 <unknown status code>"

bool is_timeout(const Error& e);
bool is_cancelled(const Error& e);
bool is_connect_error(const Error& e);  // refused or unreachable: nothing was sent

}  // namespace zembra::platform::http
