#include "registry.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace zembra::model_server {

namespace {

constexpr std::string_view kManifestAccept =
    "Accept: application/vnd.docker.distribution.manifest.v2+json";
constexpr std::size_t kMaxManifestBytes = 4 << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return "sha256:" + hex(md, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

void common_options(CurlHandle& c, const std::string& url) {
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that delivers nothing for a minute is stalled.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "zembra-model-server/" ZEMBRA_VERSION);
}

std::string base_for(const ModelName& name, const PullOptions& o) {
  std::string base = name.host == kDefaultHost ? o.registry_base : "https://" + name.host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::string> fetch_manifest(const ModelName& name, const PullOptions& o) {
  auto url = fmt::format("{}/v2/{}/{}/manifests/{}", base_for(name, o), name.ns, name.model, name.tag);
  CurlHandle c;
  if (!c.h) return fail("cannot create an HTTP client");
  common_options(c, url);
  c.headers = curl_slist_append(c.headers, std::string(kManifestAccept).c_str());
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 120L);
  std::string body;
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
    auto* b = static_cast<std::string*>(ud);
    if (b->size() + n > kMaxManifestBytes) return 0;
    b->append(p, n);
    return n;
  });
  auto rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) return fail(fmt::format("pull model manifest: {}", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 404) return fail("pull model manifest: file does not exist");
  if (status < 200 || status > 299) return fail(fmt::format("pull model manifest: HTTP {}", status));
  return body;
}

// One blob download into the partial file, continuing what an earlier pull left there.
class BlobDownload {
 public:
  BlobDownload(const Store& store, const ModelName& name, const Layer& layer, const PullOptions& o)
      : store_(store), name_(name), layer_(layer), o_(o) {}

  Result<void> run() {
    auto final_path = store_.blob_path(layer_.digest);
    std::error_code ec;
    if (fs::is_regular_file(final_path, ec) && fs::file_size(final_path, ec) == layer_.size) {
      completed_ = layer_.size;
      report(true);
      return {};
    }
    fs::create_directories(final_path.parent_path(), ec);
    auto partial = store_.partial_path(layer_.digest);
    fd_ = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("cannot open " + partial.string());
    // Two pulls of the same blob take turns; the second one finds the blob in place.
    ::flock(fd_, LOCK_EX);
    if (fs::is_regular_file(final_path, ec) && fs::file_size(final_path, ec) == layer_.size) {
      close();
      completed_ = layer_.size;
      report(true);
      return {};
    }
    auto r = download(partial);
    if (!r) {
      close();
      return r;
    }
    auto got = hasher_.digest();
    if (got != layer_.digest) {
      ::unlink(partial.c_str());
      close();
      return fail(fmt::format("digest mismatch, file must be downloaded again: want {}, got {}",
                              layer_.digest, got));
    }
    ::fsync(fd_);
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
      close();
      return fail("cannot move " + partial.string() + " into place");
    }
    close();
    report(true);
    return {};
  }

  ~BlobDownload() { close(); }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool report(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_report_ < kProgressInterval) return !cancelled();
    last_report_ = now;
    nlohmann::json line = {{"status", "pulling " + layer_.digest.substr(7, 12)},
                           {"digest", layer_.digest},
                           {"total", layer_.size},
                           {"completed", completed_}};
    if (o_.progress && !o_.progress(line)) client_gone_ = true;
    return !cancelled();
  }

  bool cancelled() const { return client_gone_ || (o_.stopping && o_.stopping->load()); }

  // Hashes what the partial file already holds, then asks for the rest.
  Result<void> download(const fs::path& partial) {
    hasher_.reset();
    completed_ = 0;
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0 || static_cast<std::uint64_t>(size) > layer_.size) {
      if (::ftruncate(fd_, 0) != 0) return fail("cannot reset " + partial.string());
      size = 0;
    }
    if (size > 0) {
      std::vector<char> buf(1 << 20);
      ::lseek(fd_, 0, SEEK_SET);
      off_t left = size;
      while (left > 0) {
        auto n = ::read(fd_, buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())));
        if (n <= 0) return fail("cannot read " + partial.string());
        hasher_.update(buf.data(), static_cast<std::size_t>(n));
        left -= n;
      }
      completed_ = static_cast<std::uint64_t>(size);
    }
    if (completed_ == layer_.size) return {};  // everything arrived last time; only the check is left
    report(true);

    auto url = fmt::format("{}/v2/{}/{}/blobs/{}", base_for(name_, o_), name_.ns, name_.model, layer_.digest);
    CurlHandle c;
    if (!c.h) return fail("cannot create an HTTP client");
    common_options(c, url);
    offset_ = completed_;
    if (offset_ > 0) curl_easy_setopt(c.h, CURLOPT_RANGE, fmt::format("{}-", offset_).c_str());
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
      return static_cast<BlobDownload*>(ud)->on_data(p, n);
    });
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION,
                     +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       auto* self = static_cast<BlobDownload*>(ud);
                       return self->report(false) ? 0 : 1;
                     });
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_ = c.h;
    auto rc = curl_easy_perform(c.h);
    curl_ = nullptr;
    if (!error_.empty()) return fail(error_);
    if (cancelled()) return fail("pull cancelled");
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    // A registry that refuses our offset gets the whole blob asked for by the next pull.
    if (status == 416 && ::ftruncate(fd_, 0) != 0) return fail("cannot reset " + partial.string());
    if (status != 0 && (status < 200 || status > 299))
      return fail(fmt::format("download {}: HTTP {}", layer_.digest, status));
    if (rc != CURLE_OK) return fail(fmt::format("download {}: {}", layer_.digest, curl_easy_strerror(rc)));
    if (completed_ != layer_.size)
      return fail(fmt::format("download {}: got {} of {} bytes", layer_.digest, completed_, layer_.size));
    return {};
  }

  size_t on_data(const char* p, size_t n) {
    if (!started_) {
      started_ = true;
      long status = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) return 0;  // the status is reported after the transfer
      if (status != 206 && offset_ > 0) {
        // The registry sent the whole blob again: start over.
        if (::ftruncate(fd_, 0) != 0) return 0;
        hasher_.reset();
        completed_ = 0;
      }
      ::lseek(fd_, static_cast<off_t>(completed_), SEEK_SET);
    }
    if (completed_ + n > layer_.size) {
      error_ = fmt::format("download {}: more bytes than the manifest's {}", layer_.digest, layer_.size);
      return 0;
    }
    for (size_t done = 0; done < n;) {
      auto w = ::write(fd_, p + done, n - done);
      if (w <= 0) {
        error_ = fmt::format("cannot write blob {}", layer_.digest);
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    hasher_.update(p, n);
    completed_ += n;
    return report(false) ? n : 0;
  }

  const Store& store_;
  const ModelName& name_;
  const Layer& layer_;
  const PullOptions& o_;
  int fd_ = -1;
  CURL* curl_ = nullptr;
  Sha256 hasher_;
  std::uint64_t completed_ = 0, offset_ = 0;
  bool started_ = false, client_gone_ = false;
  std::string error_;
  std::chrono::steady_clock::time_point last_report_{};
};

bool send(const PullOptions& o, const nlohmann::json& line) { return !o.progress || o.progress(line); }

}  // namespace

Result<void> pull_model(const Store& store, const ModelName& name, const PullOptions& o) {
  if (!send(o, {{"status", "pulling manifest"}})) return fail("pull cancelled");
  auto raw = fetch_manifest(name, o);
  if (!raw) return std::unexpected(raw.error());
  auto manifest = parse_manifest(std::move(*raw));
  if (!manifest) return fail("pull model manifest: " + manifest.error().message);
  for (const auto* layer : manifest->blobs()) {
    BlobDownload d(store, name, *layer, o);
    auto r = d.run();
    if (!r) return r;
  }
  if (!send(o, {{"status", "verifying sha256 digest"}})) return fail("pull cancelled");
  if (!send(o, {{"status", "writing manifest"}})) return fail("pull cancelled");
  auto w = store.write_manifest(name, manifest->raw);
  if (!w) return w;
  if (!send(o, {{"status", "success"}})) return fail("pull cancelled");
  return {};
}

}  // namespace zembra::model_server
