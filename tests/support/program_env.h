#pragma once
// The environment of a program started by a test: private home folders, and every server address the
// program uses pointed at a loopback port of the test's own, so that tests run side by side and never
// reach outside the machine.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zembra::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// How many times longer a started program takes in the sanitizer build (ZEMBRA_SANITIZE: every load, store
// and allocation is checked): the limits a test waits for a program or server it started are stretched by
// it there, so that a slow start is not taken for a fault. 1 in the normal build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `n` distinct TCP ports on 127.0.0.1, free now and kept for the running test until it ends: no process of
// the network namespace is handed one for port 0 or an outgoing connection, and no other test picks one,
// so a test can let a port go and take it again.
std::vector<int> free_loopback_ports(std::size_t n);

// Ends the reservation of every port free_loopback_ports handed out (the test main calls it as a test ends).
void release_loopback_ports();

// A loopback address where nothing listens (a privileged port no test binds): requests to it fail at once.
inline constexpr const char* kClosedLoopbackUrl = "http://127.0.0.1:1";

// Outside services, each pointed at kClosedLoopbackUrl. When the program gains a base-URL setting for an
// outside service (a search API, a registry, a cloud API), add its variable here: every program that a test
// starts then gets it. A test that wants a stand-in passes its own value in the extra variables.
inline const std::vector<std::string>& outside_service_variables() {
  static const std::vector<std::string> kVariables = {
      "ZEMBRA_MODEL_REGISTRY",  // our model server's pulls
      "ZEMBRA_GDRIVE_API_URL",  // backup uploads to Drive
      "ZEMBRA_BRAVE_API_URL",   // web search: the Brave Search API
      "ZEMBRA_DDG_LITE_URL",    // web search: the DuckDuckGo Lite page
      "ZEMBRA_SEARXNG_INSTANCES",  // web search: the SearXNG instances (one here)
      "ZEMBRA_IPINFO_URL",      // live data: the public address
      "ZEMBRA_GEOCODING_URL",   // live data: places for the weather
      "ZEMBRA_FORECAST_URL",    // live data: the weather
      "ZEMBRA_FX_URL",          // live data: exchange rates
      "ZEMBRA_CHART_URL",       // live data: prices
      "ZEMBRA_SIGN_RELAY_URL",  // the signing relay of remote signing
      "ZEMBRA_META_GRAPH_URL",  // social: the Graph API (Facebook, Instagram)
      "ZEMBRA_LINKEDIN_AUTH_URL",  // social: LinkedIn's sign-in
      "ZEMBRA_LINKEDIN_API_URL",   // social: LinkedIn's API
      "VITE_API_URL",           // the maker's web service (cloud account)
      "ZEMBRA_SITE_URL",        // the maker's site (browser sign-in)
      "ZEMBRA_TELEGRAM_API_URL",  // the Telegram Bot API
      "ZEMBRA_GOOGLE_AUTH_URL",    // Google sign-in page
      "ZEMBRA_GOOGLE_TOKEN_URL",   // Google tokens
      "ZEMBRA_GOOGLE_API_URL",     // Google APIs (account, Calendar, Drive)
      "ZEMBRA_GOOGLE_REVOKE_URL",  // Google token revocation
      "ZEMBRA_UPDATE_ENDPOINT",    // the application's update service
      "ZEMBRA_GOOGLE_PEOPLE_URL",  // Google People API (contacts sync)
      "ZEMBRA_GMAIL_IMAP",         // Gmail's IMAP server (host:port)
      "ZEMBRA_GMAIL_SMTP",         // Gmail's SMTP server (host:port)
  };
  return kVariables;
}

// The loopback ports of the program's own servers: the backend service, the Ollama-compatible model server,
// llama-server and the Replay API. Fresh free ports by default.
struct ServerPorts {
  int backend = 0;
  int model_server = 0;
  int llama_server = 0;
  int replay = 0;
  static ServerPorts fresh();
};

// HOME, the XDG folders under `home` (created), the file credential store and no session bus, the server
// ports, the outside services closed, the tiny embedding model folder and no display. Later entries of
// `extra` replace earlier ones of the same name when a program is launched with it (see with_overrides).
EnvList isolated_program_env(const std::filesystem::path& home, const ServerPorts& ports);

// `base` with each variable of `extra` replaced (or appended when new), in order.
EnvList with_overrides(EnvList base, const EnvList& extra);

}  // namespace zembra::test
