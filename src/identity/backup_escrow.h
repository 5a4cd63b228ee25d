#pragma once
// Recovery escrow of the vault key: a copy of the key in `vault-key.escrow` (application data folder),
// sealed under a key derived from a recovery code that the user is shown once and keeps elsewhere.
//
//   auto code = backup_escrow::ensure_escrow();        // Result<optional<string>>: the code, or nothing
//   backup_escrow::confirm_escrow("7K3Q");             // the user typed its end back: the escrow is written
//   backup_escrow::restore_vault_key(typed_code);      // writes the key back into the credential store
//
// A restore keeps the key it replaces in the entry "vault-key-previous" (secure_store::kPreviousVaultKeyEntry),
// so a wrong escrow never loses the working key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/escrow.h"
#include "util/result.h"

namespace zembra::backup_escrow {

inline constexpr std::string_view kEscrowFile = "vault-key.escrow";

// `vault-key.escrow` in the application data folder; the resolver's error text when there is none.
Result<std::filesystem::path> escrow_path();
// The stored vault key when it reads and is at least 64 bytes long; nothing otherwise (never an error).
std::optional<std::string> read_vault_key();
// 20 secure random bytes in Crockford base32, as 8 groups of 4 joined by "-" (39 characters).
std::string new_recovery_code();
// Upper-cases a-z, maps I and L to 1 and O to 0, keeps 0-9 and A-Z except U, drops everything else.
std::string normalize_recovery_code(std::string_view code);
// Argon2id over the normalised code with the salt; "ESCROW_KDF: {}" on failure.
Result<std::array<std::uint8_t, 32>> derive_code_key(std::string_view code, std::span<const std::uint8_t> salt);
// A complete escrow record for the key text under the code (fresh salt and nonce).
Result<records::BackupEscrow> wrap_vault_key(std::string_view vault_key, std::string_view code);
// Writes the record's file text to a temporary file beside `path` and renames it over `path`.
Result<void> write_escrow_file(const std::filesystem::path& path, const records::BackupEscrow& escrow);

// Command bodies. A code from ensure_escrow or regenerate_escrow is only offered: its escrow is written
// (and escrow_status turns true) when confirm_escrow receives the code's last 4 characters.
Result<std::optional<std::string>> ensure_escrow();   // ensure_backup_escrow
Result<bool> escrow_status();                         // backup_recovery_status
Result<std::string> regenerate_escrow();              // regenerate_backup_recovery
Result<void> confirm_escrow(std::string_view last_characters);  // confirm_backup_recovery
Result<void> restore_vault_key(std::string_view recovery_code);  // restore_vault_key_from_escrow

}  // namespace zembra::backup_escrow
