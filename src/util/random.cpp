/*
 * Fills buffers from OpenSSL and aborts if that fails, so callers have no error to handle.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zembra::util {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its count as an int, so a larger buffer is filled in several pieces.
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("fatal: the secure random generator failed\n", stderr);
      std::abort();
    }
    done += n;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill_random(out);
  return out;
}

}  // namespace zembra::util
