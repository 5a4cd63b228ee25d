/*
 * Masks a stored NAS password before the credentials leave as JSON.
 */
#include "records/connectors.h"

namespace zembra::records {

std::string redact_credentials(std::string_view credentials_json) {
  // Parsing without exceptions turns malformed text into a discarded value.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(credentials_json, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_array())) return std::string(kRedactedPassword);
  if (v.is_object()) {
    auto it = v.find("password");
    if (it != v.end() && !it->is_null()) *it = kRedactedPassword;
  } else if (v.size() >= 4 && v[3].is_string()) {
    v[3] = kRedactedPassword;  // the array form of NasCredentials: host, share, username, password, ...
  }
  // Invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zembra::records
