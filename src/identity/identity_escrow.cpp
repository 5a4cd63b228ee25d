/*
 * Seals a text with AES-256-GCM under a key that Argon2id derives from a password, and opens it
 * again. Both directions must rebuild the same 32-byte salt: random bytes carried in the record,
 * followed by the installation's salt, which the record does not contain. The nonce and the sealed
 * bytes travel in the record as hex.
 */
#include "identity/identity_escrow.h"

#include <array>
#include <cstdint>

#include "secure_store/secure_store.h"
#include "util/aes_gcm.h"
#include "util/argon2id.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::auth {

namespace {

// Fixes where the installation's part begins and which length decryption accepts, so another value
// would shut out records already written.
constexpr std::size_t kUserSaltBytes = 16;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<records::EscrowPayload> encrypt_for_escrow(std::string_view vault_key, std::string_view identity_password) {
  std::array<std::uint8_t, 32> salt{};
  util::fill_random(std::span(salt).first(kUserSaltBytes));
  const auto installation = secure_store::installation_salt();
  std::copy(installation.begin(), installation.end(), salt.begin() + kUserSaltBytes);
  auto key = util::argon2id_raw(bytes_of(identity_password), salt);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, util::kAesGcmNonceBytes> nonce{};
  // GCM must not see a nonce twice under one key; here the salt, and with it the key, is fresh for
  // each record too.
  util::fill_random(nonce);
  const auto sealed = util::aes256gcm_seal(*key, nonce, bytes_of(vault_key));
  records::EscrowPayload p;
  p.encrypted_vault_key = util::to_hex(sealed);
  p.nonce = util::to_hex(nonce);
  p.user_salt = util::to_hex(std::span<const std::uint8_t>(salt).first(kUserSaltBytes));
  return p;
}

Result<std::string> decrypt_from_escrow(const records::EscrowPayload& payload, std::string_view identity_password) {
  std::array<std::uint8_t, 32> salt{};
  if (!payload.user_salt.empty()) {
    auto user = util::decode_hex(payload.user_salt);
    if (!user) return fail("ESCROW_SALT_DECODE: " + user.error().message);
    const auto installation = secure_store::installation_salt();
    // Checked before the copy: a longer value could overrun the buffer, a shorter one would leave
    // zeros and derive a different key.
    if (user->size() != kUserSaltBytes) return fail("ESCROW_SALT_INVALID: expected 16 bytes");
    std::copy(user->begin(), user->end(), salt.begin());
    std::copy(installation.begin(), installation.end(), salt.begin() + kUserSaltBytes);
  } else {
    // The label fills 21 bytes; the rest stay zero only because the buffer was zero-initialised.
    std::copy(kLegacyEscrowSaltLabel.begin(), kLegacyEscrowSaltLabel.end(), salt.begin());
  }
  auto key = util::argon2id_raw(bytes_of(identity_password), salt);
  if (!key) return std::unexpected(key.error());
  auto nonce = util::decode_hex(payload.nonce);
  if (!nonce) return std::unexpected(nonce.error());
  // The fixed-size span below is built from a bare pointer and trusts the count of 12, so a
  // shorter nonce would be read past its end.
  if (nonce->size() != util::kAesGcmNonceBytes) return fail("ESCROW_NONCE_INVALID: expected 12 bytes");
  auto sealed = util::decode_hex(payload.encrypted_vault_key);
  if (!sealed) return std::unexpected(sealed.error());
  auto plain = util::aes256gcm_open(*key, std::span<const std::uint8_t, util::kAesGcmNonceBytes>(nonce->data(), 12),
                                    *sealed);
  // A wrong password, a different installation salt and altered bytes all fail the same
  // authentication check, so they share one text.
  if (!plain) return fail("aead::Error");
  std::string text(plain->begin(), plain->end());
  if (auto bad = utf8::error_text(text)) return fail(*bad);
  return text;
}

}  // namespace zembra::auth
