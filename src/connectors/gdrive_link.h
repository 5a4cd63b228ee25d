#pragma once
// The Google Drive account link, held by the program's backend service: ask it for the sign-in page
// (handed to the browser), for the state of the Drive grant, and for the grant's removal. Each call is one
// request with a client of its own, the header "x-zembra-local" and a total time limit; nothing is kept,
// retried or logged.
//
//   auto s = connectors::gdrive_connection_status(secret);   // {connected, email} or "Backend unreachable: ..."
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "records/connectors.h"
#include "util/result.h"

namespace zembra::connectors {

// The backend's base URL: BACKEND_URL when set and valid UTF-8, taken unchanged (an empty value included);
// otherwise the loopback origin of the backend service (port 4003 unless ZEMBRA_BACKEND_PORT says
// otherwise), without a trailing slash. A request's URL is this text followed by the endpoint path.
std::string backend_url();

// Hands the sign-in page to the user's default web browser.
using OpenBrowser = std::function<Result<void>(const std::string& url)>;

struct LinkLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // Above the backend's own limit on its revocation at Google (20 s): the answer, whatever it is, is waited for.
  std::chrono::milliseconds disconnect{std::chrono::seconds(30)};
  std::chrono::milliseconds status{std::chrono::seconds(10)};
};

// GET "/api/auth/google?purpose=drive"; opens the reply's `url` (only http or https addresses). Fails with
// "Backend unreachable: {}", "Bad response from backend ({}): {}", "Could not open browser: {}", the
// reply's `error` text, or "Backend returned {}".
Result<void> gdrive_connect(const std::string& local_secret, const OpenBrowser& open_browser, const LinkLimits& limits = {});

// GET "/api/auth/google/status". Fails with "Backend unreachable: {}", "Status endpoint error: {}" or
// "Status parse error: {}"; a reply without `data` or `drive` is "not connected".
Result<records::GdriveConnectionStatus> gdrive_connection_status(const std::string& local_secret,
                                                                 const LinkLimits& limits = {});

// DELETE "/api/auth/google?purpose=drive". Fails with "Backend unreachable: {}" or "Disconnect failed: {}".
Result<void> gdrive_disconnect(const std::string& local_secret, const LinkLimits& limits = {});

}  // namespace zembra::connectors

namespace zembra::connector_cowork {

// Deletes "connector/local-secret" under the application data folder (left from when the connector held
// a secret file of its own); logs the removal or why it failed, says nothing when there is no such file or
// `app_data_dir` is empty (unresolved). Never fails; the folder stays.
void remove_legacy_secret_file(const std::filesystem::path& app_data_dir);

}  // namespace zembra::connector_cowork
