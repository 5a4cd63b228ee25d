/*
 * Reads files and creates folders at paths that come from outside, looking at what stands there
 * before using it. The functions share no state and report refusals through their return values.
 * For unpacking, archive_entry_path() turns an entry's name into a relative path free of ".."
 * components, and make_folders_below() can then create its folders; the latter does not look for
 * ".." itself, so its caller must pass a path already checked.
 */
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
  // The GNU strerror_r may return a fixed string and leave buf untouched, so the returned pointer
  // is used, not buf.
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// Closes the descriptor on every return path. Copying one would close the same descriptor twice.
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
  // Asked of the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(FileReadError{FileReadError::System, system_text(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadError{FileReadError::NotRegular, system_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadError::NotRegular, "not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(FileReadError{FileReadError::TooLarge, too_large_text(max_bytes)});
  std::string out;
  // The size is only a first guess: files under /proc report 0 yet have content, so the loop reads
  // until read() gives 0.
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
    // An empty start means a relative path, hence the current folder. A folder that cannot be
    // listed ends the loop and counts as no match.
    for (fs::directory_iterator it(at.empty() ? fs::path(".") : at, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      // An entry with the bytes a, FF, b is stored as a, U+FFFD, b and matches here; its real name
      // is what goes into the path, and the first match is taken.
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
  // The whole text must be the number: "4096" gives 4096, while "12MB" stops at the M and gives
  // the default, as do "", "0", "-5" and a value past 64 bits.
  if (ec != std::errc() || p != end || v == 0) return kDefaultMaxFileBytes;
  return v;
}

std::optional<std::filesystem::path> archive_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || (name.size() >= 2 && name[1] == ':'))
    return std::nullopt;
  std::filesystem::path rel;
  // "a/./b//c" gives a/b/c. The bound includes the end so that "a/" gets a last, empty part and
  // stops there. "a/../b" is refused although it would stay inside.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return rel;
}

std::expected<void, FolderBlocked> make_folders_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& rel) {
  std::filesystem::path cur = root;
  for (const auto& part : rel) {
    cur /= part;
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below just as a
    // file does.
    if (::lstat(cur.c_str(), &st) != 0) {
      if (::mkdir(cur.c_str(), 0755) == 0) continue;
      // Made meanwhile by someone else: it must still be a folder, looked at without following a link.
      if (errno != EEXIST || ::lstat(cur.c_str(), &st) != 0) return std::unexpected(FolderBlocked{cur, errno});
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderBlocked{cur, 0});
  }
  return {};
}

}  // namespace zembra::platform
