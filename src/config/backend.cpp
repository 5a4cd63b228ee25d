/*
 * Works out where the local backend is reached and which OAuth settings it is started with. The
 * port feeds the origin, and the origin feeds both the default base URL and the OAuth redirect
 * addresses, so they all follow one setting. The environment is read again at each call.
 */
#include "config/backend.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

#ifndef ZEMBRA_GOOGLE_CLIENT_ID
// A definition from the build takes precedence over these fallbacks; it must be a string literal,
// since a std::string is constructed from it.
#define ZEMBRA_GOOGLE_CLIENT_ID ""
#endif
#ifndef ZEMBRA_GOOGLE_CLIENT_SECRET
#define ZEMBRA_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef ZEMBRA_LINKEDIN_CLIENT_ID
#define ZEMBRA_LINKEDIN_CLIENT_ID ""
#endif
#ifndef ZEMBRA_LINKEDIN_CLIENT_SECRET
#define ZEMBRA_LINKEDIN_CLIENT_SECRET ""
#endif

namespace zembra::config {

int backend_port() {
  const char* v = std::getenv("ZEMBRA_BACKEND_PORT");
  if (v == nullptr || *v == '\0') return kDefaultBackendPort;
  int port = 0;
  const char* end = v + std::strlen(v);
  auto [ptr, ec] = std::from_chars(v, end, port);
  // The whole text must be a number in range: "8080x" stops early, "70000" is too large for a
  // port, and a number too big for int sets ec. Each of them gives the default without an error.
  if (ec != std::errc() || ptr != end || port < 1 || port > 65535) return kDefaultBackendPort;
  return port;
}

std::string backend_origin() { return "http://localhost:" + std::to_string(backend_port()); }

std::string backend_url(std::string_view route) {
  std::string base = backend_origin();
  if (const char* v = std::getenv("BACKEND_URL"); v != nullptr && utf8::is_valid(v)) base = v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(route);
}

// An id without its secret, or the reverse, leaves that provider out entirely. The redirect
// addresses come from backend_origin(), so BACKEND_URL does not change them.
EnvList oauth_sidecar_env(const std::optional<std::string>& google_id, const std::optional<std::string>& google_secret,
                          const std::optional<std::string>& linkedin_id,
                          const std::optional<std::string>& linkedin_secret) {
  EnvList out;
  auto present = [](const std::optional<std::string>& v) { return v.has_value() && !v->empty(); };
  if (present(google_id) && present(google_secret)) {
    out.emplace_back("GOOGLE_CLIENT_ID", *google_id);
    out.emplace_back("GOOGLE_CLIENT_SECRET", *google_secret);
    out.emplace_back("GOOGLE_REDIRECT_URI", backend_origin() + "/api/auth/google/callback");
  }
  if (present(linkedin_id) && present(linkedin_secret)) {
    out.emplace_back("LINKEDIN_CLIENT_ID", *linkedin_id);
    out.emplace_back("LINKEDIN_CLIENT_SECRET", *linkedin_secret);
    out.emplace_back("LINKEDIN_REDIRECT_URI",
                     backend_origin() + "/api/addons/social/oauth/linkedin/callback");
  }
  return out;
}

EnvList google_oauth_settings() {
  return oauth_sidecar_env(std::string(ZEMBRA_GOOGLE_CLIENT_ID), std::string(ZEMBRA_GOOGLE_CLIENT_SECRET),
                           std::string(ZEMBRA_LINKEDIN_CLIENT_ID), std::string(ZEMBRA_LINKEDIN_CLIENT_SECRET));
}

}  // namespace zembra::config
