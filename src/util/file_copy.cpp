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
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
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

}  // namespace

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  std::string tmpl = to.string() + ".tmp-XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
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
  if (sync && ::fsync(out) != 0) return bail(errno);
  ::close(in);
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
  return {};
}

}  // namespace zembra::util
