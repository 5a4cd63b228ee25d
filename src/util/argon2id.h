#pragma once
// Raw Argon2id (version 0x13) key derivation: 32 bytes from a password and a salt, with no secret value
// and no associated data. The default cost is 19456 KiB of memory, 2 passes and 1 lane.
#include <array>
#include <cstdint>
#include <span>

#include "util/result.h"

namespace zembra::util {

struct Argon2Cost {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
};

// The 32-byte key, or the library's message as the error text (no code prefix).
Result<std::array<std::uint8_t, 32>> argon2id_raw(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> salt, Argon2Cost cost = {});

}  // namespace zembra::util
