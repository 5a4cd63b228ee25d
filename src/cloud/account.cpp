/*
 * Sends requests to the account service with a renewed session token and reports the sign-in
 * state, using a stored profile when no new one can be fetched. Requests from the command side
 * pass a route list first, while the status check calls the shared sender directly. An HTTP error
 * status is returned as data; only a failed renewal or a missing reply becomes an error.
 */
#include "cloud/account.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "records/record.h"
#include "secure_store/secure_store.h"

namespace zembra::account {

namespace http = platform::http;

namespace {

// Folds only A to Z and ignores the locale; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string compact(const nlohmann::json& v) {
  std::string out;
  records::JsonWriter(out).json(v);
  return out;
}

struct Route {
  std::string_view method;
  std::string_view path;
};
constexpr Route kAllowedRoutes[] = {{"GET", "/team/members"}};

}  // namespace

std::string api_base_url() { return cloud::api_base_url(); }

// The renewal error is passed on unchanged because account_status compares its text with
// kAuthExpired. No reply at all becomes "OFFLINE".
Result<std::pair<int, nlohmann::json>> authorized_request(std::string_view method, std::string_view path,
                                                           const std::optional<nlohmann::json>& body,
                                                           const cloud::ServiceLimits& limits) {
  auto token = cloud::renew_session(limits);
  if (!token) return std::unexpected(token.error());
  http::Request req;
  req.url = api_base_url() + std::string(path);
  if (equals_ignoring_ascii_case(method, "POST")) {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body ? compact(*body) : std::string("{}");
  } else {
    // Every method other than POST is sent as GET, and its body is dropped.
    req.method = "GET";
  }
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  auto reply = cloud::send_request(std::move(req), limits);
  if (!reply) return fail("OFFLINE");
  // A missing or unparsable body stays null, so the caller still gets the status.
  nlohmann::json value(nullptr);
  if (reply->body) {
    if (auto v = cloud::parse_json(*reply->body)) value = std::move(*v);
  }
  return std::pair<int, nlohmann::json>(reply->status, std::move(value));
}

// The path must match in full: "get" with "/team/members" passes, but "/team/members?page=2" does
// not.
bool is_allowed_cloud_route(std::string_view method, std::string_view path) {
  for (const Route& r : kAllowedRoutes)
    if (equals_ignoring_ascii_case(method, r.method) && path == r.path) return true;
  return false;
}

void save_account_profile(const nlohmann::json& profile) {
  (void)secure_store::set_entry(kProfileEntry, compact(profile));
}

// An absent entry and unparsable text both count as no profile.
std::optional<nlohmann::json> load_account_profile() {
  auto text = secure_store::get_entry(kProfileEntry);
  if (!text) return std::nullopt;
  auto v = cloud::parse_json(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

void delete_account_profile() { secure_store::delete_entry(kProfileEntry); }

// "signedIn" reflects only the locally stored token. After a 401 the result is therefore signed
// in, expired, not fresh, with the stored profile if there is one; offline looks the same but
// without the expired flag.
nlohmann::json account_status(const cloud::ServiceLimits& limits) {
  const bool signed_in = secure_store::read_session_token(false).has_value();
  std::optional<nlohmann::json> account;
  bool fresh = false;
  bool expired = false;
  if (signed_in) {
    auto r = authorized_request("GET", "/auth/me", std::nullopt, limits);
    if (r) {
      if (r->first == 200) {
        save_account_profile(r->second);
        account = std::move(r->second);
        fresh = true;
      } else if (r->first == 401) {
        expired = true;
      }
    } else if (r.error().message == cloud::kAuthExpired) {
      expired = true;
    }
    // Runs whenever no new profile arrived, whatever the cause.
    if (!account) account = load_account_profile();
  }
  nlohmann::json out = nlohmann::json::object();
  out["signedIn"] = signed_in;
  out["sessionExpired"] = expired;
  out["account"] = account ? std::move(*account) : nlohmann::json(nullptr);
  out["accountFresh"] = fresh;
  return out;
}

nlohmann::json account_sign_out() {
  secure_store::delete_session_tokens();
  delete_account_profile();
  log::info("account", "[account] signed out");
  return nlohmann::json::object();
}

Result<nlohmann::json> cloud_request(const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::json>& body, const cloud::ServiceLimits& limits) {
  // The check comes before authorized_request, so a refused route neither renews the token nor
  // reaches the network. It cannot move into that function, because "/auth/me" is not on the list.
  if (!is_allowed_cloud_route(method, path)) return fail(fmt::format("CLOUD_PATH_NOT_ALLOWED: {} {}", method, path));
  auto r = authorized_request(method, path, body, limits);
  if (!r) return std::unexpected(r.error());
  nlohmann::json out = nlohmann::json::object();
  out["status"] = r->first;
  out["body"] = std::move(r->second);
  return out;
}

}  // namespace zembra::account
