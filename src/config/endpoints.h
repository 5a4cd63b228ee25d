#pragma once
// Base URLs of the two local model servers and of outside services, read from the environment afresh at
// every use.
// A variable that is set and valid UTF-8 is used exactly as set (even empty: no trimming, no check, no
// removal of a trailing "/"); unset or not valid UTF-8 gives the default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::config {

std::string ollama_host();        // OLLAMA_HOST, else "http://127.0.0.1:11434"
std::string llama_server_url();   // LLAMA_SERVER_URL, else "http://127.0.0.1:8080"
std::string llama_server_host();  // LLAMA_SERVER_HOST, else "http://localhost:8080" (warm-up, rewrite, agent)
// The Google Drive API host (backup uploads go to its "/upload/drive/v3/files").
std::string gdrive_api_url();     // ZEMBRA_GDRIVE_API_URL, else "https://www.googleapis.com"

// The host and port of a base URL: "http://127.0.0.1:8080", "127.0.0.1:8080/x", "http://[::1]:80".
// nullopt when it names no port in 1-65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> url_host_port(std::string_view url);

// Where our own servers are started, so that the address a setting names is also where they listen:
// llama-server on the port of LLAMA_SERVER_URL (8080 by default), our model server on OLLAMA_HOST's
// host and port ("127.0.0.1", 11434 by default).
std::uint16_t llama_server_port();
HostPort ollama_listen_address();
// Web search providers.
std::string brave_api_url();      // ZEMBRA_BRAVE_API_URL, else "https://api.search.brave.com"
std::string ddg_lite_url();       // ZEMBRA_DDG_LITE_URL, else "https://lite.duckduckgo.com"
// ZEMBRA_SEARXNG_INSTANCES: base URLs separated by ",", the default instance first (each entry trimmed of
// blanks, a trailing "/" removed, empty entries dropped); unset, invalid or empty: the built-in ten.
std::vector<std::string> searxng_instances();

// Live-data services.
std::string ipinfo_url();         // ZEMBRA_IPINFO_URL, else "https://ipinfo.io"
std::string geocoding_url();      // ZEMBRA_GEOCODING_URL, else "https://geocoding-api.open-meteo.com"
std::string forecast_url();       // ZEMBRA_FORECAST_URL, else "https://api.open-meteo.com"
std::string fx_url();             // ZEMBRA_FX_URL, else "https://api.frankfurter.app"
std::string chart_url();          // ZEMBRA_CHART_URL, else "https://query1.finance.yahoo.com"

}  // namespace zembra::config
