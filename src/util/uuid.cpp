/*
 * Fills sixteen random bytes, stamps version and variant, then dashes their hex.
 */
#include "util/uuid.h"

#include <array>

#include "util/hex.h"
#include "util/random.h"

namespace zembra::util {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Top two bits are forced to 10: 0xff becomes 0xbf, 0x00 becomes 0x80.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = to_hex(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20, 12);
}

}  // namespace zembra::util
