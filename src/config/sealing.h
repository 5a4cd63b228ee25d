#pragma once
// Sealing of sensitive configuration values under the vault key (AES-256-GCM).
//
//   config::is_sensitive_key("My_Token");              // true: lower-cased name ends in a secret suffix
//   Result<std::string> s = config::encrypt_value("abc");  // "ENC:" + hex(nonce ‖ ciphertext ‖ tag)
//   Result<std::string> p = config::decrypt_value(*s);     // "abc"
//
// A sealed value is "ENC:" followed by the lower-case hex of a 12-byte random nonce, the ciphertext of
// the UTF-8 bytes and the 16-byte tag (opening accepts upper-case digits too). The vault key is read
// from the credential store at every call and never kept. Failures are the texts below; nothing here
// logs. Reading settings: use config::read_config_value (config/store.h), which opens sealed values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::config {

inline constexpr std::string_view kSealedPrefix = "ENC:";

inline constexpr std::string_view kNotEncrypted = "NOT_ENCRYPTED";
inline constexpr std::string_view kBlobTooShort = "DECRYPT_ERR: blob too short";
inline constexpr std::string_view kAuthFailed = "DECRYPT_ERR: authentication failed — wrong key or corrupt data";
inline constexpr std::string_view kVaultLockedOpen =
    "VAULT_LOCKED: no vault key available — set a Master PIN in Settings → Security to unlock encrypted values";
inline constexpr std::string_view kVaultLockedSeal =
    "VAULT_LOCKED: no vault key available — set a Master PIN in Settings → Security to enable encrypted storage";
// "DECRYPT_ERR: hex decode failed: {}" and "DECRYPT_ERR: invalid UTF-8: {}" carry the decoder's message.

// True when the key's full Unicode lower-case form ends in "_token", "_key", "_secret", "_password" or
// "_credential".
bool is_sensitive_key(std::string_view key);

// True when the value has the sealed form's prefix.
bool is_sealed(std::string_view value);

// The 32-byte vault key; wiped from memory when the object goes.
class VaultKey {
 public:
  explicit VaultKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  VaultKey(VaultKey&& o) noexcept;
  ~VaultKey();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// The credential-store entry "vault-key" of service "zembra-ai" decoded as hex (either case), its first
// 32 bytes; nothing when the entry is missing or unreadable, not hex, or shorter than 32 bytes.
std::optional<VaultKey> read_vault_key();

// Seals the text; without a vault key fails with kVaultLockedSeal.
Result<std::string> encrypt_value(std::string_view plain);

// Opens a sealed value. Checks in order: prefix (NOT_ENCRYPTED), hex, at least 12 bytes, vault key,
// tag, UTF-8.
Result<std::string> decrypt_value(std::string_view stored);

// A connector's credentials text with its NAS password sealed for storage (the member "password" of an
// object, or the fourth element of the array form); a password already sealed, a text without one, or one
// that is not JSON comes back unchanged. Without a vault key: kVaultLockedSeal.
Result<std::string> seal_credentials_json(std::string_view credentials_json);
// The inverse, for the connector code that logs in: a sealed password opened (its failure returned).
Result<std::string> open_credentials_json(std::string_view credentials_json);
// Credentials JSON whose password (the member "password" or the fourth element) is present but no text
// fails with kPasswordNotText: it could be neither sealed nor read, and its value is never repeated.
inline constexpr std::string_view kPasswordNotText = "Invalid NAS credentials JSON: the password must be a text";
Result<void> check_password_is_text(std::string_view credentials_json);

}  // namespace zembra::config
