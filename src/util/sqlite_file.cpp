/*
 * Compares the first 16 bytes of a file with the header of an unencrypted SQLite database.
 */
#include "util/sqlite_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembra::util {

bool is_plaintext_sqlite(const std::filesystem::path& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  std::size_t got = 0;
  // read() may return less than asked. End of file or an error leaves `got` below 16, which makes
  // the answer false.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, kHeader, sizeof buf) == 0;
}

}  // namespace zembra::util
