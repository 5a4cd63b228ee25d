#include "config/endpoints.h"

#include <charconv>
#include <cstdlib>

#include "util/utf8.h"

namespace zembra::config {
namespace {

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
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::uint16_t llama_server_port() {
  auto hp = url_host_port(llama_server_url());
  return hp ? hp->port : 8080;
}

HostPort ollama_listen_address() {
  auto hp = url_host_port(ollama_host());
  if (!hp || hp->host.empty()) return {"127.0.0.1", 11434};
  return *hp;
}

}  // namespace zembra::config
