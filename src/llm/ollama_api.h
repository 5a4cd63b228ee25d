#pragma once
// Client side of the Ollama-compatible model server: GET /api/tags, POST /api/show, POST /api/pull
// (streamed progress lines), DELETE /api/delete, and the plain TCP "is it listening" probe. `base` is
// config::ollama_host(); paths are appended as they are. Callers decide what a failure means.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "util/result.h"

namespace zembra::llm::ollama_api {

// One element of the "models" array of /api/tags; members that are missing or of another type are empty.
struct ModelEntry {
  std::string name;  // a model name, optionally with a ":" tag
  std::optional<std::string> digest;
  std::optional<uint64_t> size;  // bytes
  std::optional<std::string> modified_at;
};

// GET {base}/api/tags within `timeout`: the reply (any status), or the client's error.
Result<platform::http::Response> tags(std::string_view base, std::chrono::milliseconds timeout);

// The "models" of a tags body; nullopt when the body is not JSON or "models" is not an array.
// Elements that are not objects or have no text "name" are skipped.
std::optional<std::vector<ModelEntry>> parse_models(std::string_view tags_body);

// The first entry whose name equals `model` or begins with `model` followed by ":" (nullptr when none).
const ModelEntry* find_model(const std::vector<ModelEntry>& models, std::string_view model);

// True when an entry's name equals `model` or begins with `model` followed by ":".
bool has_model(const std::vector<ModelEntry>& models, std::string_view model);

// The blob file name of a digest: every ":" replaced by "-" ("sha256:ab" -> "sha256-ab").
std::string blob_file_name(std::string_view digest);

// POST {base}/api/show with {"name": model} within `timeout`.
Result<platform::http::Response> show(std::string_view base, std::string_view model,
                                      std::chrono::milliseconds timeout);

// The text member "modelfile" of a show body; nullopt when not JSON or not text.
std::optional<std::string> parse_modelfile(std::string_view show_body);

// One progress line of a pull.
struct PullLine {
  nlohmann::json raw;                 // the whole line as parsed
  std::optional<std::string> status;  // "success" on the last line of a good pull
  std::optional<uint64_t> completed, total;
  std::optional<std::string> error;  // the pull has failed
};

// Parses one pull line (nullopt when it is not a JSON object).
std::optional<PullLine> parse_pull_line(std::string_view line);

// POST {base}/api/pull with {"name": model, "stream": true}; `timeout` covers the whole exchange. On a 2xx
// reply every complete line (split at "\n") that parses is handed to `on_line` as it arrives; returning
// false stops the pull. Another status returns with the reply body (the server's error text) in `body`.
Result<platform::http::Response> pull(std::string_view base, std::string_view model,
                                      std::chrono::milliseconds timeout,
                                      const std::function<bool(const PullLine&)>& on_line,
                                      const platform::http::CancelToken* cancel = nullptr);

// DELETE {base}/api/delete with {"name": model} within `timeout`.
Result<platform::http::Response> remove(std::string_view base, std::string_view model,
                                        std::chrono::milliseconds timeout);

// A delete reply that means the model is gone: 2xx or 404.
bool is_gone(const platform::http::Response& reply);

// True when a TCP connection to host:port opens within `timeout` (IPv4 literal or a resolvable name).
bool is_listening(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zembra::llm::ollama_api
