/*
 * Replaces a file by filling a temporary file in the same folder and renaming it over the target.
 * Both public functions create that file, write it, flush it if asked and pass its descriptor to
 * close_and_rename(), which closes it whatever happens. Before that hand-over, the bail() lambda
 * of each function does the cleaning up on failure.
 */
#include "util/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zembra::util {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Copies the rest of `in` into `out`: copy_file_range where the file systems allow it, else read/write.
int copy_fd(int in, int out) {
  // The null offsets make the call advance both descriptors' own positions, so the read/write loop
  // can take over part-way without repeating or losing bytes.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // These errors lead to the read/write loop below; any other is returned as the failure.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return errno;
  }
  static thread_local char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // write() may take less than it is given: if it accepts 40000 of 65536 bytes, the next call
    // sends the remaining 25536.
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
}

// Closes the written temporary file and renames it over `to` (removing it on failure); with
// `sync_folder` the folder is flushed after the rename.
Result<void> close_and_rename(int out, const std::string& tmpl, const std::filesystem::path& to, bool sync_folder);

}  // namespace

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  // mkostemp overwrites the X's in place, so afterwards `tmpl` holds the real name that unlink and
  // rename need.
  std::string tmpl = to.string() + ".tmp-XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  auto bail = [&](int err) -> Result<void> {
    ::close(in);
    ::close(out);
    ::unlink(tmpl.c_str());
    return fail(errno_text(err));
  };
  ::fchmod(out, 0600);
  if (int err = copy_fd(in, out); err != 0) return bail(err);
  // Flushed before the rename, so that the final name never refers to data that has not reached
  // the disk.
  if (sync && ::fsync(out) != 0) return bail(errno);
  ::close(in);
  return close_and_rename(out, tmpl, to, false);
}

Result<void> write_file_atomic(const std::filesystem::path& to, std::string_view data, bool sync) {
  std::string tmpl = to.string() + ".tmp-" + std::string(6, 'X');  // mkostemp's pattern
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) return fail(errno_text(errno));
  auto bail = [&](int err) -> Result<void> {
    ::close(out);
    ::unlink(tmpl.c_str());
    return fail(errno_text(err));
  };
  if (::fchmod(out, 0600) != 0) return bail(errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(out, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return bail(errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (sync && ::fsync(out) != 0) return bail(errno);
  return close_and_rename(out, tmpl, to, sync);
}

namespace {

Result<void> close_and_rename(int out, const std::string& tmpl, const std::filesystem::path& to, bool sync_folder) {
  // close() can report a delayed write error, so it is checked while the old target is still in
  // place.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmpl.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(errno_text(err));
  }
  if (sync_folder) {
    auto folder = to.parent_path();
    // A bare file name has an empty parent path, which means the current folder. An error from
    // here on comes after the rename: `to` already has the new content.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(errno_text(errno));
    int rc = ::fsync(dir);
    int err = errno;
    ::close(dir);
    if (rc != 0) return fail(errno_text(err));
  }
  return {};
}

}  // namespace

}  // namespace zembra::util
