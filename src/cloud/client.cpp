/*
 * Talks to the web service over blocking HTTP and decides which access token goes with a request.
 * Every exchange here passes through send_request, which tells a missing reply apart from a reply
 * whose body could not be read. authorized_get first asks renew_session for a token, and that may
 * itself post the refresh token and rewrite the stored tokens before the real request leaves.
 * cloud_login fills the same credential store that renew_session reads later, so the store is the
 * state these calls share.
 */
#include "cloud/client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/log.h"
#include "records/record.h"
#include "secure_store/secure_store.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zembra::cloud {

namespace http = platform::http;

namespace {

// Seconds. The comparison is strict, so a token with exactly 3600 seconds left is renewed and one
// with 3601 is sent as it is.
constexpr std::int64_t kRenewalMargin = 3600;

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding; a character outside the alphabet, an impossible length or non-zero
// trailing bits give nothing.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Four characters carry three bytes, so a remainder of 1 leaves 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Older bits may fall off the top of the 32-bit accumulator, since fewer than 8 of the lowest
    // bits are still pending before each shift.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero so that each byte string has a single spelling: "QQ" leaves
  // 0000 after the byte 65 and decodes to "A", while "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string json_body(const nlohmann::json& v) {
  std::string out;
  records::JsonWriter(out).json(v);
  return out;
}

}  // namespace

std::string api_base_url() {
  if (const char* v = std::getenv("VITE_API_URL"); v != nullptr && utf8::is_valid(v)) return v;
  return std::string(kDefaultApiUrl);
}

std::int64_t unix_now(const ServiceLimits& limits) {
  platform::Clock& clock = limits.clock != nullptr ? *limits.clock : platform::real_clock();
  return util::unix_seconds(clock.now());
}

Result<nlohmann::json> parse_json(std::string_view text) { return records::from_json<nlohmann::json>(text); }

Result<ServiceReply> send_request(http::Request request, const ServiceLimits& limits) {
  request.timeout = limits.request;
  ServiceReply reply;
  std::string body;
  bool got_head = false;
  bool too_long = false;
  auto r = http::send_streaming(
      request,
      [&](const http::Response& head) {
        got_head = true;
        reply.status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the buffer never exceeds the limit; a body of exactly
        // kMaxReplyBytes still passes. Returning false asks the transfer to stop, and too_long
        // records why.
        if (body.size() + chunk.size() > kMaxReplyBytes) {
          too_long = true;
          return false;
        }
        body.append(chunk);
        return true;
      },
      limits.cancel);
  // Once a status has arrived the exchange counts as a success, even if the transfer broke off
  // later; the caller then gets the status with no body.
  if (!got_head) {
    if (!r) return std::unexpected(r.error());
    return fail("transport error: no reply");
  }
  // A partial body is dropped, so a caller can't mistake truncated text for the whole reply.
  if (r && !too_long) reply.body = std::move(body);
  return reply;
}

std::string server_error_message(int status, std::string_view body) {
  if (auto v = parse_json(body)) {
    if (const auto* err = member(*v, "error"); err != nullptr && err->is_object()) {
      if (auto m = string_member(*err, "message")) return *m;
    }
    if (auto m = string_member(*v, "message")) return *m;
    if (auto m = string_member(*v, "error")) return *m;
  }
  return fmt::format("Server error ({}). Please try again.", status);
}

std::optional<std::int64_t> jwt_expiry(std::string_view token, std::int64_t now) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto v = parse_json(*bytes);
  if (!v) return std::nullopt;
  const auto* exp = member(*v, "exp");
  if (exp == nullptr) return std::nullopt;
  std::int64_t e = 0;
  // is_number_integer() is true for unsigned values too, so the signed case must exclude them;
  // reading a large unsigned value as int64_t would bypass the range check below.
  if (exp->is_number_integer() && !exp->is_number_unsigned()) {
    e = exp->get<std::int64_t>();
  } else if (exp->is_number_unsigned()) {
    auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    e = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;
  }
  // exp - now, saturated rather than overflowing at the edges of the range.
  std::int64_t out = 0;
  // Overflow needs operands of opposite sign, so the sign of `now` tells the direction: a positive
  // `now` means the true difference lies below the minimum.
  if (__builtin_sub_overflow(e, now, &out)) return now > 0 ? std::numeric_limits<std::int64_t>::min()
                                                            : std::numeric_limits<std::int64_t>::max();
  return out;
}

Result<std::string> renew_session(const ServiceLimits& limits) {
  std::optional<std::string> access;
  if (auto a = secure_store::read_session_token(false)) access = std::move(*a);
  if (access) {
    auto left = jwt_expiry(*access, unix_now(limits));
    // A token whose expiry can't be read is treated as due for renewal, not as valid forever.
    if (left && *left > kRenewalMargin) return *access;
  }
  // The fallback may hand out a token that is close to expiry or past it; in authorized_get a 401
  // from the service then becomes AUTH_EXPIRED.
  auto keep_current = [&]() -> Result<std::string> {
    if (access) return *access;
    return fail(std::string(kAuthRequired));
  };
  auto refresh = secure_store::read_session_token(true);
  if (!refresh) return keep_current();

  http::Request req;
  req.method = "POST";
  req.url = api_base_url() + "/auth/desktop-refresh";
  req.headers = {{"Content-Type", "application/json"}};
  nlohmann::json body = nlohmann::json::object();
  body["refreshToken"] = *refresh;
  req.body = json_body(body);
  auto reply = send_request(std::move(req), limits);
  if (!reply) {
    log::warn("cloud", "[auth] session renewal unreachable ({}) - using the current token", reply.error().message);
    return keep_current();
  }
  // Among the refused statuses only 401 skips keep_current; a 500, for instance, still yields the
  // stored access token if there is one.
  if (reply->status == 401) {
    log::warn("cloud", "[auth] refresh token refused - the user must sign in again");
    return fail(std::string(kAuthExpired));
  }
  if (reply->status < 200 || reply->status >= 300) {
    log::warn("cloud", "[auth] session renewal failed: HTTP {}", reply->status);
    return keep_current();
  }
  if (!reply->body) return fail("AUTH_RENEW_PARSE: the reply body could not be read");
  auto v = parse_json(*reply->body);
  if (!v) return fail("AUTH_RENEW_PARSE: " + v.error().message);
  auto token = string_member(*v, "token");
  if (!token) return fail("AUTH_RENEW_PARSE: no token");
  if (auto w = secure_store::write_session_token(*token, false); !w) return std::unexpected(w.error());
  // A reply without a new refresh token leaves the stored one in place for the next renewal.
  if (auto next = string_member(*v, "refreshToken")) {
    if (auto w = secure_store::write_session_token(*next, true); !w) return std::unexpected(w.error());
  }
  log::info("cloud", "[auth] cloud session renewed");
  return *token;
}

Result<nlohmann::json> authorized_get(std::string_view path, const ServiceLimits& limits) {
  auto token = renew_session(limits);
  if (!token) return std::unexpected(token.error());
  http::Request req;
  req.method = "GET";
  req.url = api_base_url() + std::string(path);
  req.headers = {{"Authorization", "Bearer " + *token}};
  auto reply = send_request(std::move(req), limits);
  if (!reply) return fail(std::string(kUnreachable));
  if (reply->status == 401) return fail(std::string(kAuthExpired));
  if (reply->status < 200 || reply->status >= 300)
    return fail(server_error_message(reply->status, reply->body.value_or("")));
  if (!reply->body) return fail(std::string(kUnexpectedResponse));
  auto v = parse_json(*reply->body);
  if (!v) return fail(std::string(kUnexpectedResponse));
  return std::move(*v);
}

Result<std::string> cloud_login(const std::string& email, const std::string& password, const ServiceLimits& limits) {
  http::Request req;
  req.method = "POST";
  req.url = api_base_url() + "/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  body["password"] = password;
  req.body = json_body(body);
  auto reply = send_request(std::move(req), limits);
  if (!reply) return fail(std::string(kUnreachable));
  // Here 401 speaks of the typed credentials, not of an expired session, so it gets its own text
  // ahead of the general range check.
  if (reply->status == 401) return fail("Incorrect email or password.");
  if (reply->status < 200 || reply->status >= 300)
    return fail(server_error_message(reply->status, reply->body.value_or("")));
  if (!reply->body) return fail(std::string(kUnexpectedResponse));
  auto v = parse_json(*reply->body);
  if (!v) return fail(std::string(kUnexpectedResponse));
  auto access = string_member(*v, "accessToken");
  if (!access) access = string_member(*v, "access_token");
  if (!access) return fail("Login succeeded but no token was returned. Please try again.");
  auto refresh = string_member(*v, "refreshToken");
  if (!refresh) refresh = string_member(*v, "refresh_token");
  // The access token must be saved for the login to count, while the refresh token is saved on a
  // best-effort basis: its failure is ignored and an empty one is not written.
  if (!secure_store::write_session_token(*access, false)) return fail("Could not save credentials. Please try again.");
  if (refresh && !refresh->empty()) (void)secure_store::write_session_token(*refresh, true);
  if (auto e = string_member(*v, "email")) return *e;
  return email;
}

Result<nlohmann::json> refresh_cloud_session(const ServiceLimits& limits) {
  auto token = renew_session(limits);
  if (token) return nlohmann::json(*token);
  // Being signed out is an ordinary answer here, so this one failure becomes a successful null; an
  // expired session stays an error.
  if (token.error().message == kAuthRequired) return nlohmann::json(nullptr);
  return std::unexpected(token.error());
}

}  // namespace zembra::cloud
