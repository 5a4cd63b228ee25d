/*
 * An HTTP registry on loopback serves manifests and blobs out of maps, and a child process runs
 * the real model server against whatever registry address it is given. A test publishes layers,
 * starts the server with the registry's base_url() and pulls through it. One mutex guards the
 * registry's maps and its hold flag, because requests are handled on other threads than the
 * test's. Delays, broken transfers and altered content are set up through the registry's methods.
 */
#include "support/model_server_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/test_env.h"
#include "util/digest.h"

namespace zembra::test {

std::string sha256_digest(const std::string& bytes) {
  auto d = util::Digest::sha256();
  d.update(bytes);
  return "sha256:" + d.hex_final();
}

std::string tiny_gguf() {
  auto fixture = build_dir() / "test-fixtures" / "tiny-llama.gguf";
  auto bytes = read_file(fixture);
  // An empty read counts as missing, so no test goes on with a zero-byte model.
  if (bytes.empty()) throw std::runtime_error("missing test model " + fixture.string());
  return bytes;
}

StandInRegistry::Blob StandInRegistry::layer(std::string bytes, std::string media_type) {
  // The digest must be taken before the bytes are moved into the blob.
  auto digest = sha256_digest(bytes);
  return Blob{std::move(bytes), std::move(digest), std::move(media_type)};
}

StandInRegistry::StandInRegistry() {
  server_.Get(R"(/v2/library/([^/]+)/manifests/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    // The wait gives up mu_, so blobs can still be served and manifests published during a hold.
    // The lookup comes afterwards and finds what was published meanwhile.
    released_.wait(lock, [this] { return !held_; });
    auto it = manifests_.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
    if (it == manifests_.end()) {
      res.status = 404;
      res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", "application/json");
      return;
    }
    res.set_content(it->second, "application/vnd.docker.distribution.manifest.v2+json");
  });
  server_.Get(R"(/v2/library/([^/]+)/blobs/(sha256:[0-9a-f]+))", [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
    std::string digest = req.matches[2];
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so requests for unknown blobs count too. A request without a
    // Range header adds an empty string, which keeps the list's length equal to the number of
    // requests.
    ranges_[digest].push_back(req.get_header_value("Range"));
    auto it = blobs_.find(digest);
    if (it == blobs_.end()) {
      res.status = 404;
      return;
    }
    // The provider runs after this handler has returned and let go of the lock, so it needs a copy
    // of its own; replace_blob_bytes then leaves a running transfer alone.
    std::string bytes = it->second;
    std::optional<std::size_t> cut;
    if (auto c = cuts_.find(digest); c != cuts_.end()) {
      cut = c->second;
      // A cut serves one request only, so a retry gets its full range.
      cuts_.erase(c);
    }
    // The provider is asked for the requested range (offset) of the whole blob.
    res.set_content_provider(bytes.size(), "application/octet-stream",
                             [bytes, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t n = length;
                               // The cut counts from the start of the requested range: with 1000
                               // bytes, a cut of 300 and a range from 400, bytes 400 to 699 go out
                               // before the drop.
                               if (cut) n = std::min(n, *cut);
                               sink.write(bytes.data() + offset, n);
                               return !cut;  // false drops the connection mid-body
                             });
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

StandInRegistry::~StandInRegistry() {
  // A manifest handler still held would never finish, and the join below would hang.
  release();
  server_.stop();
  thread_.join();
}

std::string StandInRegistry::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json StandInRegistry::publish(const std::string& model, const std::string& tag, std::vector<Blob> layers) {
  auto config = layer(R"({"model_format":"gguf","model_family":"llama"})", "application/vnd.docker.container.image.v1+json");
  nlohmann::json manifest = {{"schemaVersion", 2},
                             {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                             {"config", {{"mediaType", config.media_type}, {"digest", config.digest}, {"size", config.bytes.size()}}},
                             {"layers", nlohmann::json::array()}};
  // The blobs and the manifest go in under one lock, so no request can see a manifest whose blobs
  // are not there yet. Publishing the same model and tag again replaces the manifest but keeps the
  // earlier blobs.
  std::lock_guard lock(mu_);
  blobs_[config.digest] = config.bytes;
  for (auto& l : layers) {
    manifest["layers"].push_back({{"mediaType", l.media_type}, {"digest", l.digest}, {"size", l.bytes.size()}});
    blobs_[l.digest] = l.bytes;
  }
  manifests_[model + "/" + tag] = manifest.dump();
  return manifest;
}

void StandInRegistry::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void StandInRegistry::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

// The text is stored unchecked and no blobs are added, so malformed manifests can be served.
void StandInRegistry::publish_raw_manifest(const std::string& model, const std::string& tag, const std::string& raw) {
  std::lock_guard lock(mu_);
  manifests_[model + "/" + tag] = raw;
}

// The key stays the old digest, so the served bytes need not match it.
void StandInRegistry::replace_blob_bytes(const std::string& digest, std::string bytes) {
  std::lock_guard lock(mu_);
  blobs_[digest] = std::move(bytes);
}

void StandInRegistry::cut_next_transfer(const std::string& digest, std::size_t bytes) {
  std::lock_guard lock(mu_);
  cuts_[digest] = bytes;
}

std::vector<std::string> StandInRegistry::ranges_requested(const std::string& digest) {
  std::lock_guard lock(mu_);
  // A digest never requested gives an empty list.
  return ranges_[digest];
}

int StandInRegistry::blob_requests(const std::string& digest) {
  std::lock_guard lock(mu_);
  return static_cast<int>(ranges_[digest].size());
}

ModelServerProcess::ModelServerProcess(const std::filesystem::path& store_dir, const std::string& registry,
                                       const std::string& ollama_host) {
  int out[2];
  // Both pipe ends close at the exec, while the copy made by dup2 stays open as the child's
  // standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto exe = (build_dir() / "bin" / "zembra-model-server").string();
  const auto san_env = san_.env();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    for (const auto& [name, value] : san_env) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("ZEMBRA_MODEL_STORE", store_dir.c_str(), 1);
    ::setenv("OLLAMA_HOST", ollama_host.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "serve", "--registry", registry.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until the child prints its first line or ends. If the exec fails, the child exits, the
  // pipe closes and the empty line leads to the exception below.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
    throw std::runtime_error("model server did not start: " + line);
  port_ = std::stoi(line.substr(colon + 1));
}

ModelServerProcess::~ModelServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Read after the child has been waited for, so that reports written during its exit are
  // included.
  if (const std::string reports = san_.reports(); !reports.empty()) ADD_FAILURE() << "the model server's sanitizer report:\n" << reports;
}

std::string ModelServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Client ModelServerProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60);
  return c;
}

std::vector<nlohmann::json> ModelServerProcess::pull(const std::string& name) {
  auto c = client();
  // Returns once the whole reply is in, so the progress lines are seen together and not as they
  // arrive.
  auto res = c.Post("/api/pull", nlohmann::json{{"name", name}, {"stream", true}}.dump(), "application/json");
  if (!res) throw std::runtime_error("pull request failed");
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  const auto& body = res->body;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    // Each line must end in a newline, the last one included; a reply cut short throws instead of
    // losing its tail.
    if (end == std::string::npos) throw std::runtime_error("unterminated pull line: " + body.substr(start));
    lines.push_back(nlohmann::json::parse(body.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

}  // namespace zembra::test
