/*
 * Gathers bytes in a small bit buffer and takes a character off its top for every five bits.
 */
#include "util/crockford.h"

namespace zembra::util {

std::string crockford_base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kCrockfordAlphabet[(buffer >> bits) & 0x1f]);
    }
    // Drops the bits already written; at most four remain, so the buffer never overflows.
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kCrockfordAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

}  // namespace zembra::util
