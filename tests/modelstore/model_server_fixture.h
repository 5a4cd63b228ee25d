#pragma once
// The real model server as a child process, and a loopback stand-in registry that serves models the
// way the public registry does (manifest by name and tag, blobs by digest, Range requests).
#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::test {

std::string sha256_digest(const std::string& bytes);  // "sha256:<hex>"

// The GGUF the store tests serve as a model's weights.
std::string tiny_gguf();

class StandInRegistry {
 public:
  struct Blob {
    std::string bytes;           // what the registry sends
    std::string digest;          // what the manifest claims
    std::string media_type;
  };
  StandInRegistry();
  ~StandInRegistry();

  std::string base_url() const;
  // Publishes library/<model>:<tag> with these layers (a config blob is added); returns the manifest.
  nlohmann::json publish(const std::string& model, const std::string& tag, std::vector<Blob> layers);
  void publish_raw_manifest(const std::string& model, const std::string& tag, const std::string& raw);
  // Sends the bytes under this digest instead of the published ones.
  void replace_blob_bytes(const std::string& digest, std::string bytes);
  // The next request for this blob gets the first `bytes` of its answer, then the connection drops.
  void cut_next_transfer(const std::string& digest, std::size_t bytes);

  std::vector<std::string> ranges_requested(const std::string& digest);  // "" when none was sent
  int blob_requests(const std::string& digest);

  static Blob layer(std::string bytes, std::string media_type);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> manifests_;  // "<model>/<tag>"
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::size_t> cuts_;
  std::map<std::string, std::vector<std::string>> ranges_;
};

// bin/zembra-model-server serve, on a free loopback port, with its store in `store_dir`.
class ModelServerProcess {
 public:
  ModelServerProcess(const std::filesystem::path& store_dir, const std::string& registry,
                     const std::string& ollama_host = "127.0.0.1:0");
  ~ModelServerProcess();
  int port() const { return port_; }
  std::string base_url() const;
  httplib::Client client() const;

  // POST /api/pull streamed; the NDJSON lines of the reply.
  std::vector<nlohmann::json> pull(const std::string& name);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zembra::test
