/*
 * Sends single requests to the backend to start, query or remove the Drive link, and deletes a
 * leftover secret file from disk. The three link calls share one helper that builds the URL, adds
 * the header and reports transport failures; each caller then interprets the status and body
 * itself. They share no state, so they can be called in any order.
 */
#include "connectors/gdrive_link.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/backend.h"
#include "platform/http.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::connectors {

namespace http = platform::http;

namespace {

// Connect and disconnect share this path; only the method, GET or DELETE, tells them apart.
constexpr const char* kAuthPath = "/api/auth/google?purpose=drive";
constexpr const char* kStatusPath = "/api/auth/google/status";

// Fails only when no response arrives. A reply with an error status is returned as a value, so
// callers must check it themselves.
Result<http::Response> send(const std::string& method, const char* path, const std::string& secret,
                            std::chrono::milliseconds limit) {
  http::Request req;
  req.method = method;
  req.url = backend_url() + path;
  req.headers = {{"x-zembra-local", secret}};
  req.timeout = limit;
  auto r = http::send(req);
  if (!r) return fail(fmt::format("Backend unreachable: {}", r.error().message));
  return r;
}

bool is_web_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

std::string backend_url() {
  if (const char* v = std::getenv("BACKEND_URL"); v != nullptr && utf8::is_valid(v)) return v;
  return config::backend_origin();
}

Result<void> gdrive_connect(const std::string& local_secret, const OpenBrowser& open_browser, const LinkLimits& limits) {
  auto r = send("GET", kAuthPath, local_secret, limits.connect);
  if (!r) return std::unexpected(r.error());
  // The body is parsed before the status is considered, so a 4xx or 5xx reply carrying an `error`
  // text still shows that text. If a reply has both `url` and `error`, `url` wins.
  auto reply = records::from_json<records::AuthUrlResponse>(r->body);
  if (!reply) return fail(fmt::format("Bad response from backend ({}): {}", http::status_text(r->status), reply.error().message));
  if (reply->url) {
    // Only a web address goes to the browser: anything else on the backend's port could otherwise make the
    // desktop start a local program.
    if (!is_web_address(*reply->url)) return fail("Could not open browser: the sign-in address is not a web address");
    // Calling an empty std::function would throw, so it becomes an ordinary error here.
    if (!open_browser) return fail("Could not open browser: no default browser");
    if (auto opened = open_browser(*reply->url); !opened) return fail(fmt::format("Could not open browser: {}", opened.error().message));
    return {};
  }
  if (reply->error) return fail(*reply->error);
  return fail(fmt::format("Backend returned {}", http::status_text(r->status)));
}

Result<records::GdriveConnectionStatus> gdrive_connection_status(const std::string& local_secret,
                                                                 const LinkLimits& limits) {
  auto r = send("GET", kStatusPath, local_secret, limits.status);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail(fmt::format("Status endpoint error: {}", http::status_text(r->status)));
  auto reply = records::from_json<records::StatusResponse>(r->body);
  if (!reply) return fail(fmt::format("Status parse error: {}", reply.error().message));
  records::GdriveConnectionStatus out;
  if (reply->data && reply->data->drive) {
    out.connected = reply->data->drive->connected;
    out.email = reply->data->drive->accountEmail;
  }
  return out;
}

Result<void> gdrive_disconnect(const std::string& local_secret, const LinkLimits& limits) {
  auto r = send("DELETE", kAuthPath, local_secret, limits.disconnect);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail(fmt::format("Disconnect failed: {}", http::status_text(r->status)));
  return {};
}

}  // namespace zembra::connectors

namespace zembra::connector_cowork {

void remove_legacy_secret_file(const std::filesystem::path& app_data_dir) {
  // With an empty folder the path below would be relative and could delete a file under the
  // working directory.
  if (app_data_dir.empty()) return;
  const std::filesystem::path file = app_data_dir / "connector" / "local-secret";
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as present, and remove then
  // deletes the link, not its target.
  if (::lstat(file.c_str(), &st) != 0) return;  // absent or inaccessible
  std::error_code ec;
  // remove returns false without an error if the file disappeared after the lstat; the warning
  // then uses its own text.
  if (std::filesystem::remove(file, ec) && !ec) {
    log::info("connector_cowork", "[connector] removed legacy secret file (connector now authenticates by token): {}",
              file.string());
  } else {
    log::warn("connector_cowork", "[connector] could not remove legacy secret file: {}",
              ec ? ec.message() : std::string("the file vanished"));
  }
}

}  // namespace zembra::connector_cowork
