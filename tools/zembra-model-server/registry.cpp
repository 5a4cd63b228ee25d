/*
 * Fetches a model's manifest over HTTP, downloads the blobs it lists one after another, and
 * records the manifest in the store at the end. pull_model drives the sequence and hands each blob
 * to its own BlobDownload, which hashes the bytes as they arrive and renames the partial file once
 * the digest matches. During a transfer a second thread reports progress and can cancel; the two
 * sides share atomics, a cancel token and a mutex-guarded finished flag. Whatever the transfer
 * wrote stays in the partial file, so a later pull can go on from there.
 */
#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/http.h"
#include "util/digest.h"

namespace fs = std::filesystem;

namespace zembra::model_server {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr const char* kManifestAccept = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::size_t kMaxManifestBytes = 4 << 20;
constexpr auto kProgressInterval = 100ms;
constexpr auto kStallLimit = 60s;  // a transfer that delivers nothing this long is given up
constexpr auto kConnectTimeout = 30s;

// Trailing slashes are dropped because callers append "/v2/...", and a base ending in a slash
// would otherwise give "//v2".
std::string base_for(const ModelName& name, const PullOptions& o) {
  std::string base = name.host == kDefaultHost ? o.registry_base : "https://" + name.host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Request registry_request(std::string url) {
  return http::Request{.method = "GET",
                       .url = std::move(url),
                       .headers = {{"User-Agent", "zembra-model-server/" ZEMBRA_VERSION}},
                       .connect_timeout = kConnectTimeout,
                       .follow_redirects = true};
}

Result<std::string> fetch_manifest(const ModelName& name, const PullOptions& o) {
  auto req = registry_request(fmt::format("{}/v2/{}/{}/manifests/{}", base_for(name, o), name.ns, name.model, name.tag));
  req.headers.emplace_back("Accept", kManifestAccept);
  req.timeout = 120s;
  std::string body;
  bool too_big = false;
  auto res = http::send_streaming(
      req, [](const http::Response&) { return true; },
      [&](std::string_view chunk) {
        // The size is checked before appending, so body never grows past 4 MiB (4 << 20 = 4194304
        // bytes). The assignment sets the flag and its negation returns false, which ends the
        // transfer.
        if (body.size() + chunk.size() > kMaxManifestBytes) return !(too_big = true);
        body.append(chunk);
        return true;
      });
  if (!res) return fail("pull model manifest: " + res.error().message);
  if (res->status == 404) return fail("pull model manifest: file does not exist");
  if (!res->ok()) return fail(fmt::format("pull model manifest: HTTP {}", res->status));
  if (too_big) return fail("pull model manifest: too large");
  return body;
}

// One blob download into the partial file, continuing what an earlier pull left there. A monitor thread
// sends the progress lines, notices a client that went away, a shutdown or a stalled transfer, and then
// cancels the transfer.
class BlobDownload {
 public:
  BlobDownload(const Store& store, const ModelName& name, const Layer& layer, const PullOptions& o)
      : store_(store), name_(name), layer_(layer), o_(o) {}
  ~BlobDownload() { close(); }

  // Looks for the finished blob, takes the lock on the partial file, looks again, then downloads
  // and compares hashes. A failed download keeps the partial file for the next pull, but a digest
  // mismatch deletes it, since continuing from wrong bytes could never produce the right hash.
  Result<void> run() {
    auto final_path = store_.blob_path(layer_.digest);
    if (in_place(final_path)) return {};
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    auto partial = store_.partial_path(layer_.digest);
    // Opened without O_TRUNC to keep the bytes of an earlier pull, and for reading too because
    // download() hashes them again. The lock taken on this descriptor lasts until close().
    fd_ = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("cannot open " + partial.string());
    // Two pulls of the same blob take turns; the second one finds the blob in place.
    ::flock(fd_, LOCK_EX);
    if (in_place(final_path)) return {};
    auto r = download(partial);
    if (!r) return r;
    auto got = "sha256:" + hasher_.hex_final();
    if (got != layer_.digest) {
      ::unlink(partial.c_str());
      return fail(fmt::format("digest mismatch, file must be downloaded again: want {}, got {}", layer_.digest, got));
    }
    ::fsync(fd_);
    // Both paths lie in the same blobs folder, so the rename stays on one filesystem and the final
    // name appears with the complete content or not at all.
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return fail("cannot move " + partial.string() + " into place");
    send_progress();
    return {};
  }

 private:
  // Compares only the size, not the hash; run() gives a file this name after its digest matched.
  // Reports the blob as complete, so a client sees a finished line for blobs that need no
  // download.
  bool in_place(const fs::path& final_path) {
    std::error_code ec;
    if (!fs::is_regular_file(final_path, ec) || fs::file_size(final_path, ec) != layer_.size) return false;
    completed_ = layer_.size;
    send_progress();
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_progress() {
    // substr(7, 12) skips "sha256:" and keeps the first 12 hex digits. It relies on parse_layer
    // having accepted the digest, as a string shorter than 7 characters would throw.
    nlohmann::json line = {{"status", "pulling " + layer_.digest.substr(7, 12)},
                           {"digest", layer_.digest},
                           {"total", layer_.size},
                           {"completed", completed_.load()}};
    // Once set, client_gone_ stays set, so later calls no longer turn the answer back to true.
    if (o_.progress && !o_.progress(line)) client_gone_ = true;
    return !client_gone_;
  }

  bool stopping() const { return o_.stopping && o_.stopping->load(); }

  // Hashes what the partial file already holds, then asks for the rest.
  Result<void> download(const fs::path& partial) {
    hasher_.reset();
    off_t size = ::lseek(fd_, 0, SEEK_END);
    // A partial file longer than the manifest's size cannot be a prefix of this blob, so it is
    // emptied and the download starts at 0.
    if (size < 0 || static_cast<std::uint64_t>(size) > layer_.size) {
      if (::ftruncate(fd_, 0) != 0) return fail("cannot reset " + partial.string());
      size = 0;
    }
    std::vector<char> buf(1 << 20);
    ::lseek(fd_, 0, SEEK_SET);
    // The hash state is not kept between pulls, so the bytes on disk must be fed in again before
    // new ones. A 2.5 MiB partial file takes at least three reads through the 1 MiB buffer.
    for (off_t left = size; left > 0;) {
      auto n = ::read(fd_, buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())));
      if (n <= 0) return fail("cannot read " + partial.string());
      hasher_.update(buf.data(), static_cast<std::size_t>(n));
      left -= n;
    }
    completed_ = static_cast<std::uint64_t>(size);
    if (!send_progress()) return fail("pull cancelled");
    if (completed_ == layer_.size) return {};  // everything arrived last time; only the check is left

    auto req = registry_request(
        fmt::format("{}/v2/{}/{}/blobs/{}", base_for(name_, o_), name_.ns, name_.model, layer_.digest));
    const std::uint64_t offset = completed_;
    // With 400 of 1000 bytes on disk this asks for "bytes=400-", that is, bytes 400 to 999.
    if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::string stall;
    // Wakes every 100 ms until finished is set. It detects movement by comparing completed_ with
    // the last value seen, so the 60 s stall clock also runs while no response has arrived yet.
    // The main thread must join it before leaving this scope, since it captures locals by
    // reference.
    std::thread monitor([&] {
      std::unique_lock lock(mu);
      auto last_bytes = completed_.load();
      auto last_change = std::chrono::steady_clock::now(), last_sent = last_change;
      while (!cv.wait_for(lock, kProgressInterval, [&] { return finished; })) {
        auto now = std::chrono::steady_clock::now();
        bool moved = completed_ != last_bytes;
        if (moved) {
          last_bytes = completed_;
          last_change = now;
        } else if (now - last_change > kStallLimit) {
          stall = "no data for 60 s";
          cancel_.cancel();
        }
        // A line when bytes arrived, and at least once a second so that a client that left is noticed.
        if (moved || now - last_sent >= 1s) {
          last_sent = now;
          if (!send_progress()) cancel_.cancel();
        }
        if (stopping()) cancel_.cancel();
      }
    });

    int status = 0;
    std::string error;
    auto res = http::send_streaming(
        req,
        [&](const http::Response& head) {
          status = head.status;
          // Refusing the body here keeps an error page from being written into the partial file as
          // blob data.
          if (!head.ok()) return false;
          if (status != 206 && offset > 0) {
            // The registry sent the whole blob again: start over.
            if (::ftruncate(fd_, 0) != 0) return false;
            hasher_.reset();
            completed_ = 0;
          }
          ::lseek(fd_, static_cast<off_t>(completed_.load()), SEEK_SET);
          return true;
        },
        [&](std::string_view chunk) {
          // Checked before writing, so neither the file nor completed_ goes past the manifest's
          // size.
          if (completed_ + chunk.size() > layer_.size) {
            error = fmt::format("more bytes than the manifest's {}", layer_.size);
            return false;
          }
          for (std::size_t done = 0; done < chunk.size();) {
            auto w = ::write(fd_, chunk.data() + done, chunk.size() - done);
            if (w <= 0) {
              error = "cannot write the blob";
              return false;
            }
            done += static_cast<std::size_t>(w);
          }
          // The hash and the count advance only after the whole chunk is written. If a write fails
          // partway, the next pull takes the real file length and hashes from disk.
          hasher_.update(chunk.data(), chunk.size());
          completed_ += chunk.size();
          return true;
        },
        &cancel_);
    {
      // Setting the flag under the mutex means the monitor cannot miss the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    monitor.join();

    auto what = fmt::format("download {}", layer_.digest);
    // The most specific cause is reported first: a local error, then a cancelled pull, a stall,
    // the HTTP status, and last the transfer's own error. Reading stall without the lock is fine
    // because the monitor has been joined.
    if (!error.empty()) return fail(what + ": " + error);
    if (client_gone_ || stopping()) return fail("pull cancelled");
    if (!stall.empty()) return fail(what + ": " + stall);
    // A registry that refuses our offset gets the whole blob asked for by the next pull.
    if (status == 416 && ::ftruncate(fd_, 0) != 0) return fail("cannot reset " + partial.string());
    if (status != 0 && (status < 200 || status > 299)) return fail(fmt::format("{}: HTTP {}", what, status));
    if (!res) return fail(what + ": " + res.error().message);
    if (completed_ != layer_.size) return fail(fmt::format("{}: got {} of {} bytes", what, completed_.load(), layer_.size));
    return {};
  }

  const Store& store_;
  const ModelName& name_;
  const Layer& layer_;
  const PullOptions& o_;
  int fd_ = -1;
  // Covers exactly the first completed_ bytes of the partial file while downloading; whenever one
  // is reset, the other must be too.
  util::Digest hasher_ = util::Digest::sha256();
  // Atomic because the monitor reads it while the transfer advances it.
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<bool> client_gone_{false};
  http::CancelToken cancel_;
};

bool send(const PullOptions& o, const nlohmann::json& line) { return !o.progress || o.progress(line); }

}  // namespace

// The manifest is written last, so a pull that fails or is cancelled during the blobs leaves no
// new manifest entry behind. Blobs already finished stay in the store and are found in place by
// the next pull. A digest listed twice with the same size is downloaded once.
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
