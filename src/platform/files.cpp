#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/utf8.h"

namespace zembra::platform {
namespace {

std::string system_text(int err) {
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device that waits) returns at once.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(FileReadError{FileReadError::System, system_text(errno)});
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(FileReadError{FileReadError::System, system_text(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadError{FileReadError::NotRegular, system_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadError::NotRegular, "not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(FileReadError{FileReadError::TooLarge, too_large_text(max_bytes)});
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{FileReadError::System, system_text(errno)});
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the cap.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(FileReadError{FileReadError::TooLarge, too_large_text(max_bytes)});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool stored_path_exists(const std::string& stored) {
  struct stat st{};
  if (::stat(stored.c_str(), &st) == 0) return true;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (stored.find(kReplacement) == std::string::npos) return false;
  // Component by component: a component with U+FFFD is looked up among its folder's entries.
  namespace fs = std::filesystem;
  const fs::path want(stored);
  fs::path at = want.root_path();
  for (const fs::path& part : want.relative_path()) {
    const std::string name = part.string();
    if (name.find(kReplacement) == std::string::npos) {
      at /= part;
      continue;
    }
    std::error_code ec;
    bool found = false;
    for (fs::directory_iterator it(at.empty() ? fs::path(".") : at, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (!utf8::is_valid(entry) && utf8::to_valid_lossy(entry) == name) {
        at /= it->path().filename();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return ::stat(at.c_str(), &st) == 0;
}

std::string too_large_text(std::uint64_t max_bytes) {
  return "file exceeds the size limit of " + std::to_string(max_bytes) + " bytes";
}

std::uint64_t max_file_bytes_from(const std::string* setting) {
  if (setting == nullptr) return kDefaultMaxFileBytes;
  std::uint64_t v = 0;
  const char* end = setting->data() + setting->size();
  auto [p, ec] = std::from_chars(setting->data(), end, v);
  if (ec != std::errc() || p != end || v == 0) return kDefaultMaxFileBytes;
  return v;
}

}  // namespace zembra::platform
