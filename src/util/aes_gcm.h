#pragma once
// AES-256-GCM with a 96-bit nonce, a 128-bit tag appended to the ciphertext and no associated data.
//
//   auto sealed = util::aes256gcm_seal(key, nonce, plain);        // ciphertext ‖ tag (plain.size() + 16)
//   std::optional<std::vector<std::uint8_t>> p = util::aes256gcm_open(key, nonce, sealed);
//   // nothing when the tag does not verify (wrong key, changed bytes, fewer than 16 bytes)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zembra::util {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

std::vector<std::uint8_t> aes256gcm_seal(std::span<const std::uint8_t, kAesGcmKeyBytes> key,
                                         std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                         std::span<const std::uint8_t> plain);

std::optional<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, kAesGcmKeyBytes> key,
                                                        std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                                        std::span<const std::uint8_t> sealed);

}  // namespace zembra::util
