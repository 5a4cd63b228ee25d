#pragma once
// The client side of the maker's web service: where it is, how a request is authorised, how a refused
// reply becomes a message, the session renewal that hands out the access token, and the password login.
//
// Every operation blocks its calling thread (run it on a thread of its own from async code) and is
// bounded by ServiceLimits::request; the tokens live only in the OS credential store (secure_store).
//
//   auto v = cloud::authorized_get("/vault/balance");          // Result<nlohmann::json>, the UI's text
//   auto t = cloud::renew_session();                             // the access token, renewed when due
//   auto e = cloud::cloud_login(email, password);                // the signed-in e-mail
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/http.h"
#include "util/result.h"

namespace zembra::cloud {

// The bounds of one operation. Production uses the defaults; tests shorten them.
struct ServiceLimits {
  std::chrono::milliseconds request{15'000};  // each request, reading of the body included
  platform::Clock* clock = nullptr;           // the time renewal compares expiry with; nullptr: real
  const platform::http::CancelToken* cancel = nullptr;  // ends a running request when its caller leaves
};

// Longest reply body read from the service; a longer one counts as unreadable.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// Texts the UI sees.
inline constexpr std::string_view kUnreachable = "Could not reach ZEMBRA cloud. Check your internet connection.";
inline constexpr std::string_view kUnexpectedResponse = "Unexpected response from server.";
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";

// Built-in addresses of the maker's service and site.
inline constexpr std::string_view kDefaultApiUrl = "https://api.zembra.app/api";
inline constexpr std::string_view kDefaultSiteUrl = "https://zembra.app";
inline constexpr std::string_view kSiteHost = "zembra.app";

// VITE_API_URL when set and valid UTF-8 (unchanged, empty included), else kDefaultApiUrl. Read afresh.
std::string api_base_url();

// The message for a refused reply: the nested "error"."message", else "message", else an "error"
// string, else "Server error ({status}). Please try again.".
std::string server_error_message(int status, std::string_view body);

// The token's "exp" minus `now` (seconds), or nothing when the payload or its "exp" cannot be read.
std::optional<std::int64_t> jwt_expiry(std::string_view token, std::int64_t now);

// The access token to send: the stored one while it has more than an hour left, else renewed with the
// refresh token first (and kept when the service cannot be reached or fails other than with 401).
// Failures: "AUTH_REQUIRED", "AUTH_EXPIRED", "AUTH_RENEW_PARSE: ...", a credential-store text.
Result<std::string> renew_session(const ServiceLimits& limits = {});

// GET base + path with the access token; the reply parsed as JSON, or the UI's failure text.
Result<nlohmann::json> authorized_get(std::string_view path, const ServiceLimits& limits = {});

// Command `cloud_login`: the signed-in e-mail (the reply's, else `email` as typed).
Result<std::string> cloud_login(const std::string& email, const std::string& password, const ServiceLimits& limits = {});

// Command `refresh_cloud_session`: the access token as a JSON string, null when signed out.
Result<nlohmann::json> refresh_cloud_session(const ServiceLimits& limits = {});

// ---------------------------------------------------------------- shared by the service's callers

// One exchange with the service: the status when a reply arrived, and its body when it could be read
// whole (within kMaxReplyBytes and the time limit).
struct ServiceReply {
  int status = 0;
  std::optional<std::string> body;
};
// Fails with the transport's text when no reply (status) arrived.
Result<ServiceReply> send_request(platform::http::Request request, const ServiceLimits& limits);

// A reply body as JSON (the record layer's exact syntax rules and nesting cap), or the reader's error.
Result<nlohmann::json> parse_json(std::string_view text);

// The current Unix time in seconds from the limits' clock.
std::int64_t unix_now(const ServiceLimits& limits);

}  // namespace zembra::cloud
