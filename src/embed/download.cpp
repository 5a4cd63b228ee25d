// Fetching one model file from the model hub.
//
// The body is streamed into a temporary file beside the destination and only renamed over it once it is
// complete: its length matches what the hub announced and, where the hub states the file's digest
// (X-Linked-Etag for large files it stores apart, the ETag of a plain file), the digest matches too.
// So an interrupted or corrupted transfer never leaves a file that later loads would take for the model.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "embed/embeddings.h"
#include "platform/http.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/random.h"

namespace zembra::vault_engine::embeddings {
namespace {

namespace http = platform::http;

std::unexpected<EmbedError> error(std::string message, std::string cause = {}) {
  return std::unexpected(EmbedError{std::move(message), std::move(cause)});
}

// What the hub says the file should be.
struct Expected {
  std::optional<std::uint64_t> size;
  std::string sha256;  // lower-case hex, empty when not stated
  std::string git_sha1;
};

std::string unquote_etag(std::string v) {
  if (v.starts_with("W/")) v.erase(0, 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

bool all_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void take_digest(const std::string& etag, Expected& e) {
  std::string v = unquote_etag(etag);
  if (!all_hex(v)) return;
  if (v.size() == 64) e.sha256 = v;
  if (v.size() == 40) e.git_sha1 = v;
}

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& v) {
  if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(*v);
}

// Resolves a redirect target against the URL it came from.
std::string resolve(const std::string& from, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  auto scheme_end = from.find("://");
  auto host_end = from.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string origin = host_end == std::string::npos ? from : from.substr(0, host_end);
  if (location.starts_with("/")) return origin + location;
  std::string path = host_end == std::string::npos ? "/" : from.substr(host_end);
  path = path.substr(0, path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::filesystem::path temp_beside(const std::filesystem::path& dest) {
  return dest.parent_path() / fmt::format(".{}.{}.part", dest.filename().string(), util::to_hex(util::random_bytes(8)));
}

constexpr int kMaxRedirects = 10;

}  // namespace

EmbedResult<void> download_file(const std::string& url, const std::filesystem::path& dest) {
  Expected expected;
  std::string current = url;
  const std::filesystem::path tmp = temp_beside(dest);
  int fd = -1;
  bool write_failed = false;
  std::uint64_t received = 0;
  util::Digest sha256 = util::Digest::sha256();
  util::Digest sha1 = util::Digest::sha1();
  bool redirected = false;

  auto close_and_remove = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  };

  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = current;
    req.follow_redirects = false;  // hops are followed here so the hub's own headers can be read
    std::optional<http::Response> head;
    auto on_head = [&](const http::Response& r) {
      head = r;
      if (!r.ok()) return r.status >= 300 && r.status < 400;  // a redirect's body is not needed either way
      if (!redirected) {
        if (auto v = r.header("x-linked-etag")) take_digest(*v, expected);
        else if (auto e = r.header("etag")) take_digest(*e, expected);
        if (!expected.size) expected.size = parse_size(r.header("x-linked-size"));
      }
      if (!expected.size) expected.size = parse_size(r.header("content-length"));
      // The plain-file digest of the hub covers "blob <size>\0" before the bytes.
      if (!expected.git_sha1.empty() && expected.size) sha1.update(fmt::format("blob {}", *expected.size) + std::string(1, '\0'));
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) write_failed = true;
      return fd >= 0;
    };
    auto on_chunk = [&](std::string_view chunk) {
      if (fd < 0) return true;  // a redirect body: drained and dropped
      sha256.update(chunk);
      sha1.update(chunk);
      received += chunk.size();
      const char* p = chunk.data();
      std::size_t left = chunk.size();
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          write_failed = true;
          return false;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      return true;
    };
    auto sent = http::send_streaming(req, on_head, on_chunk);
    if (write_failed) {
      close_and_remove();
      return error(fmt::format("Failed to write file to {}", dest.string()));
    }
    if (!sent && !head) {
      close_and_remove();
      return error(fmt::format("GET request failed: {}", current), sent.error().message);
    }
    if (!sent) {  // the headers came, the body did not
      close_and_remove();
      return error("Failed to read response bytes", sent.error().message);
    }
    const int status = head->status;
    if (status >= 300 && status < 400) {
      auto loc = head->header("location");
      if (!loc || hop >= kMaxRedirects) {
        close_and_remove();
        return error(fmt::format("Download failed for {}: HTTP {}", url, http::status_text(status)));
      }
      // The hub's redirect carries the large file's size and digest.
      if (!redirected) {
        if (auto v = head->header("x-linked-etag")) take_digest(*v, expected);
        expected.size = parse_size(head->header("x-linked-size"));
      }
      redirected = true;
      current = resolve(current, *loc);
      continue;
    }
    if (status < 200 || status >= 300) {
      close_and_remove();
      return error(fmt::format("Download failed for {}: HTTP {}", url, http::status_text(status)));
    }
    break;
  }

  if (expected.size && received != *expected.size) {
    close_and_remove();
    return error("Failed to read response bytes",
                 fmt::format("received {} bytes of the announced {}", received, *expected.size));
  }
  if (!expected.sha256.empty() && sha256.hex_final() != expected.sha256) {
    close_and_remove();
    return error(fmt::format("Download from {} does not match its checksum", url), "sha256 differs");
  }
  if (expected.sha256.empty() && !expected.git_sha1.empty() && expected.size && sha1.hex_final() != expected.git_sha1) {
    close_and_remove();
    return error(fmt::format("Download from {} does not match its checksum", url), "blob sha1 differs");
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    close_and_remove();
    return error(fmt::format("Failed to write file to {}", dest.string()));
  }
  fd = -1;
  std::error_code ec;
  std::filesystem::rename(tmp, dest, ec);
  if (ec) {
    close_and_remove();
    return error(fmt::format("Failed to write file to {}", dest.string()), ec.message());
  }
  return {};
}

}  // namespace zembra::vault_engine::embeddings
