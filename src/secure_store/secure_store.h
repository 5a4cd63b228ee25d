#pragma once
// The program's secrets in the OS credential store (platform/credential_store.h): entry operations under
// the service "zembra-ai", the vault key, the installation salt and the cloud session tokens.
//
// Entry names of service "zembra-ai": vault-key, vault-key-previous (the key a recovery-escrow restore
// replaced), master-pin, pin-attempts, pin-lockout-ts, access-token, refresh-token, installation-salt,
// account-profile. Service "zembra": gdrive_backup_access_token, gdrive_backup_folder_id (read by the
// Drive backup target).
//
// Usage:
//   zembra::secure_store::set_entry("master-pin", phc);          // Result<void>, "KEYRING_ERROR: ..."
//   std::optional<std::string> v = zembra::secure_store::get_entry("pin-attempts");
//   zembra::secure_store::get_or_create_vault_key();             // then db::read_vault_key()
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "util/result.h"

namespace zembra::secure_store {

inline constexpr std::string_view kService = "zembra-ai";
inline constexpr std::string_view kDriveService = "zembra";
inline constexpr std::string_view kVaultKeyEntry = "vault-key";
inline constexpr std::string_view kPreviousVaultKeyEntry = "vault-key-previous";
inline constexpr std::string_view kInstallationSaltEntry = "installation-salt";
inline constexpr std::string_view kAccessTokenEntry = "access-token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh-token";

// Every entry the program writes, as (service, name): what erasing all data removes. An entry the
// program starts to write belongs here too.
struct EntryName {
  std::string_view service;
  std::string_view name;
};
inline constexpr std::array<EntryName, 12> kAllEntries = {{
    {kService, kVaultKeyEntry},
    {kService, kPreviousVaultKeyEntry},
    {kService, "master-pin"},
    {kService, "pin-attempts"},
    {kService, "pin-lockout-ts"},
    {kService, kAccessTokenEntry},
    {kService, kRefreshTokenEntry},
    {kService, kInstallationSaltEntry},
    {kService, "account-profile"},
    {kService, "backend-jwt-secret"},
    {kDriveService, "gdrive_backup_access_token"},
    {kDriveService, "gdrive_backup_folder_id"},
}};

// ---------------------------------------------------------------- generic entries (service "zembra-ai")

// The stored value; nothing when the entry is missing or any failure occurs.
std::optional<std::string> get_entry(std::string_view name);
// Stores the value, replacing any earlier one; a failure gives "KEYRING_ERROR: {}" with the kind's text.
Result<void> set_entry(std::string_view name, std::string_view value);
// Removes the entry; a missing entry and every failure are ignored.
void delete_entry(std::string_view name);

// ---------------------------------------------------------------- vault key

enum class VaultKeyOutcome {
  Present,          // an entry of at least 64 bytes was there and is kept
  Created,          // a new random key was stored
  WriteFailed,      // a new key was drawn but the store refused it: there is no usable key
  StoreUnavailable, // the store could not be reached: nothing was written
  KeptForDatabase,  // no usable key, but an encrypted database exists: no new key was made (it could
                    // never open that database); the key must come back from the escrow
};

// Makes sure the entry "vault-key" holds a key of at least 64 bytes. A new key is 64 lower-case hex
// characters (32 random bytes). A new key is never created while an encrypted database exists at
// `database` (default: zembra.db in the application data folder); the first creation in the process is
// serialised. Callers that need the key read the entry themselves; most ignore the outcome.
VaultKeyOutcome get_or_create_vault_key(const std::filesystem::path& database = {});

// ---------------------------------------------------------------- installation salt

// 16 bytes kept in "installation-salt" as 32 lower-case hex characters (read in either case); a missing
// or unusable value is replaced; with the store unreachable, 16 fresh random bytes that are not stored.
std::array<std::uint8_t, 16> installation_salt();

// ---------------------------------------------------------------- session tokens

// The stored token ("refresh-token" when `is_refresh`, else "access-token"), or the kind's text.
Result<std::string> read_session_token(bool is_refresh);
// Stores the token; a failure gives the kind's text.
Result<void> write_session_token(std::string_view token, bool is_refresh);
// Deletes "access-token", then "refresh-token"; never fails.
void delete_session_tokens();

// UI commands (synchronous; the dispatcher maps `isRefresh` and `token`).
Result<std::string> get_session_token(bool is_refresh);                       // reply: the token
Result<void> store_session_token(std::string_view token, bool is_refresh);   // reply: null
void clear_session_tokens();                                                   // reply: null

// ---------------------------------------------------------------- helpers shared with the database open

// Whether the store answers at all (a missing entry counts as answering).
bool credential_store_usable();

}  // namespace zembra::secure_store
