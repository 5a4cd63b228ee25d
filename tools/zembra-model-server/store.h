#pragma once
// The model store: manifests by name and content-addressed blobs ("sha256-<hex>") under one folder.
//
//   <root>/manifests/<host>/<namespace>/<model>/<tag>   the manifest exactly as the registry sent it
//   <root>/blobs/sha256-<hex>                           layer and config blobs, verified before they land
//   <root>/blobs/sha256-<hex>-partial                   a download in progress (resumed by the next pull)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::model_server {

inline constexpr std::string_view kDefaultHost = "registry.ollama.ai";
inline constexpr std::string_view kDefaultNamespace = "library";
inline constexpr std::string_view kDefaultTag = "latest";
inline constexpr std::string_view kModelMediaType = "application/vnd.ollama.image.model";

// "qwen2.5:3b", "user/model:tag", "host/user/model:tag"; the tag defaults to "latest".
struct ModelName {
  std::string host, ns, model, tag;
  std::string display() const;  // how listings spell it ("qwen2.5:3b" for the default host and namespace)
};
// Every part is checked (letters, digits, '.', '_', '-', not starting with a dot), so a name can never
// reach outside the store when it becomes a path.
Result<ModelName> parse_model_name(std::string_view text);

struct Layer {
  std::string media_type;
  std::string digest;  // "sha256:<64 lower-case hex>"
  std::uint64_t size = 0;
};

struct Manifest {
  std::string raw;
  std::optional<Layer> config;
  std::vector<Layer> layers;
  const Layer* model_layer() const;  // the GGUF weights, when the manifest has them
  std::uint64_t total_size() const;
  std::vector<const Layer*> blobs() const;  // layers, then the config
};
// Refuses manifests whose digests are not "sha256:" + 64 hex digits.
Result<Manifest> parse_manifest(std::string raw);
bool is_valid_digest(std::string_view digest);

class Store {
 public:
  explicit Store(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path blob_path(std::string_view digest) const;     // digest must be valid
  std::filesystem::path partial_path(std::string_view digest) const;  // the download in progress
  std::filesystem::path manifest_path(const ModelName& name) const;

  Result<Manifest> read_manifest(const ModelName& name) const;
  Result<void> write_manifest(const ModelName& name, std::string_view raw) const;  // temp file, then rename

  struct Entry {
    ModelName name;
    Manifest manifest;
    std::filesystem::file_time_type modified;
  };
  std::vector<Entry> list() const;  // every readable manifest, sorted by display name

  // Removes the manifest and every blob no other manifest still refers to. Error "not found" when absent.
  Result<void> remove(const ModelName& name) const;

 private:
  std::filesystem::path root_;
};

// The store folder: ZEMBRA_MODEL_STORE when set and not empty, else $HOME/.ollama/models. (The sentence
// model's folder, ZEMBRA_MODEL_DIR, is a different one.)
std::filesystem::path default_store_root();

}  // namespace zembra::model_server
