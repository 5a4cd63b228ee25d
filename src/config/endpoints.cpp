/*
 * Supplies service base URLs from the environment with built-in defaults, and derives from two of
 * them the addresses local servers listen on. The plain getters go through env_or; the listen
 * addresses also pass through url_host_port, so a change to its parsing affects where those
 * servers start.
 */
#include "config/endpoints.h"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "util/utf8.h"

namespace zembra::config {
namespace {

// The pointer getenv returns may be invalidated by a later change to the environment, so the text
// is returned as a copy.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return fallback;
  return v;
}

}  // namespace

std::string ollama_host() { return env_or("OLLAMA_HOST", "http://127.0.0.1:11434"); }
std::string llama_server_url() { return env_or("LLAMA_SERVER_URL", "http://127.0.0.1:8080"); }
std::string llama_server_host() { return env_or("LLAMA_SERVER_HOST", "http://localhost:8080"); }
std::string gdrive_api_url() { return env_or("ZEMBRA_GDRIVE_API_URL", "https://www.googleapis.com"); }

std::optional<HostPort> url_host_port(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  HostPort out;
  std::string_view port;
  // An IPv6 host contains colons itself, so the port is looked for only right after the bracket.
  // "[::1]:80" gives the host "::1", without brackets, and port 80.
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return std::nullopt;
    out.host = std::string(url.substr(1, close - 1));
    port = url.substr(close + 2);
  } else {
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(url.substr(0, colon));
    port = url.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be digits to its end: "80a" leaves end short of it, and "0" and "65536" fail the
  // range test. That range also makes the cast to 16 bits below lossless.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::uint16_t llama_server_port() {
  auto hp = url_host_port(llama_server_url());
  return hp ? hp->port : 8080;
}

// Host and port fall back together, so a setting without a host or a usable port gives the
// complete default pair.
HostPort ollama_listen_address() {
  auto hp = url_host_port(ollama_host());
  if (!hp || hp->host.empty()) return {"127.0.0.1", 11434};
  return *hp;
}
std::string brave_api_url() { return env_or("ZEMBRA_BRAVE_API_URL", "https://api.search.brave.com"); }
std::string ddg_lite_url() { return env_or("ZEMBRA_DDG_LITE_URL", "https://lite.duckduckgo.com"); }

std::vector<std::string> searxng_instances() {
  static const char* const kBuiltIn[] = {
      "https://searx.be",          "https://search.sapti.me",   "https://searx.tiekoetter.com",
      "https://search.bus-hit.me", "https://searx.work",        "https://priv.au",
      "https://search.rhscz.eu",   "https://searx.namejeff.xyz", "https://opnxng.com",
      "https://search.inetol.net"};
  std::vector<std::string> out;
  const char* v = std::getenv("ZEMBRA_SEARXNG_INSTANCES");
  if (v != nullptr && utf8::is_valid(v)) {
    std::string_view rest(v);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      while (!item.empty() && item.back() == '/') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
    }
  }
  // A list made only of commas and blanks also ends up here, so callers always get at least one
  // instance.
  if (out.empty()) out.assign(std::begin(kBuiltIn), std::end(kBuiltIn));
  return out;
}

std::string ipinfo_url() { return env_or("ZEMBRA_IPINFO_URL", "https://ipinfo.io"); }
std::string geocoding_url() { return env_or("ZEMBRA_GEOCODING_URL", "https://geocoding-api.open-meteo.com"); }
std::string forecast_url() { return env_or("ZEMBRA_FORECAST_URL", "https://api.open-meteo.com"); }
std::string fx_url() { return env_or("ZEMBRA_FX_URL", "https://api.frankfurter.app"); }
std::string chart_url() { return env_or("ZEMBRA_CHART_URL", "https://query1.finance.yahoo.com"); }

}  // namespace zembra::config
