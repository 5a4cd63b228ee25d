#pragma once
// The user's account with the maker's web service: the authorised request with a method and a body,
// the account status with its cached profile (credential entry "account-profile"), sign-out, and the
// narrow proxy of the UI's cloud requests (one allowed route).
//
//   auto s = account::account_status();                       // {"signedIn":…,"sessionExpired":…,…}
//   auto r = account::cloud_request("GET", "/team/members", std::nullopt);
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "util/result.h"

namespace zembra::account {

inline constexpr std::string_view kProfileEntry = "account-profile";

// The service's base URL: the rule of cloud::api_base_url (VITE_API_URL, else the built-in address).
std::string api_base_url();

// `method` "POST" (any case) sends `body` (or "{}"); any other method is sent as a GET without a body.
// Every status is a success; a body that is not JSON (or could not be read) becomes null. Failures:
// the renewal's text, or "OFFLINE" when no reply arrived within the limit.
Result<std::pair<int, nlohmann::json>> authorized_request(std::string_view method, std::string_view path,
                                                           const std::optional<nlohmann::json>& body,
                                                           const cloud::ServiceLimits& limits = {});

// True only for a route on the allowed list: GET "/team/members" (method in any case, path exact).
bool is_allowed_cloud_route(std::string_view method, std::string_view path);

void save_account_profile(const nlohmann::json& profile);      // failures ignored
std::optional<nlohmann::json> load_account_profile();           // missing, unreadable or not JSON: none
void delete_account_profile();                                  // failures ignored

// Command `account_status`: {"signedIn","sessionExpired","account","accountFresh"}. Never fails.
nlohmann::json account_status(const cloud::ServiceLimits& limits = {});
// Command `account_sign_out`: deletes both tokens and the profile; {}.
nlohmann::json account_sign_out();
// Command `cloud_request`: {"status","body"}, or "CLOUD_PATH_NOT_ALLOWED: {method} {path}" and the
// request's failure texts.
Result<nlohmann::json> cloud_request(const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::json>& body, const cloud::ServiceLimits& limits = {});

}  // namespace zembra::account
