#pragma once
// Pulling a model from a registry: the manifest by name and tag, then every blob it names, each checked
// against its sha256 digest before it is moved into the store. A download left unfinished stays as a
// partial file and the next pull continues it with a Range request.
#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "store.h"
#include "util/result.h"

namespace zembra::model_server {

// The public registry that Ollama-compatible clients pull from.
inline constexpr std::string_view kDefaultRegistry = "https://registry.ollama.ai";

struct PullOptions {
  std::string registry_base;  // used for names on the default host; other hosts are reached over https
  // Receives each progress object; returning false (the client went away) cancels the pull.
  std::function<bool(const nlohmann::json&)> progress;
  const std::atomic<bool>* stopping = nullptr;  // set when the server shuts down
};

Result<void> pull_model(const Store& store, const ModelName& name, const PullOptions& options);

}  // namespace zembra::model_server
