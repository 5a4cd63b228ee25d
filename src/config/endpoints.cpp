#include "config/endpoints.h"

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

}  // namespace zembra::config
