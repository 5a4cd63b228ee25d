/*
 * Derives the key in one libargon2 call, which takes passes before memory, unlike the field order
 * of Argon2Cost; the types match, so swapped arguments would still compile.
 */
#include "util/argon2id.h"

#include <argon2.h>

namespace zembra::util {

Result<std::array<std::uint8_t, 32>> argon2id_raw(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> salt, Argon2Cost cost) {
  std::array<std::uint8_t, 32> out{};
  int rc = argon2id_hash_raw(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return out;
}

}  // namespace zembra::util
