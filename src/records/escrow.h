#pragma once
// Records that carry the vault key out of the device in sealed form, or report the key store open.
// Shapes and encodings only: sealing, version checks and hexadecimal decoding belong to the identity code.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.h"

namespace zembra::records {

// The whole content of the escrow file `vault-key.escrow`.
struct BackupEscrow {
  std::uint8_t v = 1;        // format version; the program writes 1 (the reader accepts 0..255)
  std::string salt;          // 16-byte key-derivation salt, lower-case hex
  std::string nonce;         // 12-byte AES-256-GCM nonce, lower-case hex
  std::string wrapped_key;   // ciphertext followed by its 16-byte tag, lower-case hex
  bool operator==(const BackupEscrow&) const = default;
};
constexpr auto record_description(std::type_identity<BackupEscrow>) {
  return record<BackupEscrow>("BackupEscrow", field("v", &BackupEscrow::v), field("salt", &BackupEscrow::salt),
                              field("nonce", &BackupEscrow::nonce),
                              field("wrapped_key", &BackupEscrow::wrapped_key));
}

// The escrow file text: indented, one member per line, no line break after the closing brace.
std::string write_backup_escrow(const BackupEscrow& e);
// Reads the whole file text (object or array form; only whitespace after it).
Result<BackupEscrow> read_backup_escrow(std::string_view text);

// The identity escrow of the vault key: the reply of `encrypt_for_escrow`, the `payload` argument of
// `decrypt_from_escrow` (read with from_value<EscrowPayload>).
struct EscrowPayload {
  std::string encrypted_vault_key;  // lower-case hex
  std::string nonce;                // lower-case hex
  std::string user_salt;            // lower-case hex; empty when absent
  bool operator==(const EscrowPayload&) const = default;
};
constexpr auto record_description(std::type_identity<EscrowPayload>) {
  return record<EscrowPayload>("EscrowPayload", field("encrypted_vault_key", &EscrowPayload::encrypted_vault_key),
                               field("nonce", &EscrowPayload::nonce),
                               defaulted("user_salt", &EscrowPayload::user_salt));
}

// The reply of a successful `identity_unlock`.
struct IdentityUnlockResult {
  bool vault_open = true;
};
constexpr auto record_description(std::type_identity<IdentityUnlockResult>) {
  return record<IdentityUnlockResult>("IdentityUnlockResult", field("vault_open", &IdentityUnlockResult::vault_open));
}

}  // namespace zembra::records
