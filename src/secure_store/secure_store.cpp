/*
 * Keeps the application's secrets as named entries under one service in the platform's credential
 * store: general entries, the database vault key, an installation salt and the two session tokens.
 * The vault key and the salt are made on first use, each under its own mutex, so that reading,
 * deciding and writing form one step among the threads of this process. Creation hinges on telling
 * an entry that is missing or unusable from a store that cannot be reached, since writing in the
 * second case could replace a value that still exists.
 */
#include "secure_store/secure_store.h"

#include <openssl/rand.h>

#include <mutex>
#include <system_error>

#include "platform/log.h"
#include "platform/paths.h"
#include "util/hex.h"
#include "util/sqlite_file.h"

namespace fs = std::filesystem;

namespace zembra::secure_store {
namespace {

using platform::CredentialErrorKind;

bool random_bytes(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// These two kinds mean the store gave no usable answer about the entry. Callers treat other errors
// as an entry that is missing or unreadable and may be written anew.
bool unreachable(const platform::CredentialError& e) {
  return e.kind == CredentialErrorKind::NoAccess || e.kind == CredentialErrorKind::PlatformFailure;
}

std::string_view token_entry(bool is_refresh) { return is_refresh ? kRefreshTokenEntry : kAccessTokenEntry; }

// A database file that holds data and is not plain SQLite: only the key that made it can open it.
bool encrypted_database_exists(const fs::path& db) {
  std::error_code ec;
  auto size = fs::file_size(db, ec);
  // A missing or zero-length file holds no data that depends on a key.
  if (ec || size == 0) return false;
  return !util::is_plaintext_sqlite(db);
}

std::mutex g_vault_key_mu;
std::mutex g_salt_mu;

}  // namespace

std::optional<std::string> get_entry(std::string_view name) {
  // A missing entry and an unreachable store both come back as nullopt; credential_store_usable
  // can tell them apart.
  auto v = platform::credential_store()->get(kService, name);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Result<void> set_entry(std::string_view name, std::string_view value) {
  auto r = platform::credential_store()->set(kService, name, value);
  if (!r) return fail("KEYRING_ERROR: " + r.error().text);
  return {};
}

void delete_entry(std::string_view name) { (void)platform::credential_store()->remove(kService, name); }

VaultKeyOutcome get_or_create_vault_key(const fs::path& database) {
  // Held from the read to the write: otherwise two threads could both find no key, and the second
  // would overwrite the key the first had just reported as created.
  std::lock_guard lock(g_vault_key_mu);
  auto store = platform::credential_store();
  auto current = store->get(kService, kVaultKeyEntry);
  // 32 random bytes in hex make 64 characters. Only the length is tested, not whether the
  // characters are hex digits.
  if (current && current->size() >= 64) return VaultKeyOutcome::Present;
  // Must come before any creation: a store that is out of reach may still hold a good key.
  if (!current && unreachable(current.error())) {
    log::warn("secure_store", "[secure_store] Vault key not readable: {}", current.error().text);
    return VaultKeyOutcome::StoreUnavailable;
  }
  // Missing, not valid text, or too short: a new key, unless a database already depends on the old one.
  fs::path db = database.empty() ? platform::paths::app_data_dir() / "zembra.db" : database;
  // Runs before set, so a damaged or short entry is also left as it is when an encrypted database
  // exists.
  if (encrypted_database_exists(db)) {
    log::error("secure_store",
               "[secure_store] No usable vault key in the credential store, but the encrypted database {} "
               "exists: no new key is created (restore the key from the recovery escrow)",
               db.string());
    return VaultKeyOutcome::KeptForDatabase;
  }
  std::uint8_t raw[32];
  if (!random_bytes(raw, sizeof raw)) {
    log::error("secure_store", "[secure_store] The secure random source failed: no vault key created");
    return VaultKeyOutcome::WriteFailed;
  }
  std::string key = util::to_hex(std::span<const std::uint8_t>(raw));
  // Unlike a memset on a buffer about to die, OPENSSL_cleanse is not optimised away. The hex copy
  // is wiped below before the result of the write is looked at, so it is cleared on failure as
  // well.
  OPENSSL_cleanse(raw, sizeof raw);
  auto w = store->set(kService, kVaultKeyEntry, key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!w) {
    log::error("secure_store", "[secure_store] Could not store a new vault key: {}", w.error().text);
    return VaultKeyOutcome::WriteFailed;
  }
  log::info("secure_store", "[secure_store] New vault key created");
  return VaultKeyOutcome::Created;
}

std::array<std::uint8_t, 16> installation_salt() {
  std::lock_guard lock(g_salt_mu);
  std::array<std::uint8_t, 16> salt{};
  auto store = platform::credential_store();
  auto current = store->get(kService, kInstallationSaltEntry);
  // A stored salt counts only if it decodes to exactly 16 bytes, that is 32 hex digits; anything
  // else is replaced by a new one below.
  if (current) {
    if (auto bytes = util::from_hex(*current); bytes && bytes->size() == 16) {
      std::copy(bytes->begin(), bytes->end(), salt.begin());
      return salt;
    }
  }
  random_bytes(salt.data(), salt.size());
  if (!current && unreachable(current.error())) return salt;  // not stored: the store cannot be reached
  // A failed write is only logged and the salt still returned. It then holds for this call alone,
  // as the next call finds no stored value and draws another.
  if (auto w = store->set(kService, kInstallationSaltEntry, util::to_hex(salt)); !w)
    log::warn("secure_store", "[secure_store] Could not store the installation salt: {}", w.error().text);
  return salt;
}

Result<std::string> read_session_token(bool is_refresh) {
  auto v = platform::credential_store()->get(kService, token_entry(is_refresh));
  // Passes on the store's error text, which get_entry drops.
  if (!v) return fail(v.error().text);
  return std::move(*v);
}

Result<void> write_session_token(std::string_view token, bool is_refresh) {
  auto r = platform::credential_store()->set(kService, token_entry(is_refresh), token);
  if (!r) return fail(r.error().text);
  return {};
}

void delete_session_tokens() {
  // Both removals are attempted whatever the first one gives, so a missing access token does not
  // keep the refresh token in place.
  auto store = platform::credential_store();
  (void)store->remove(kService, kAccessTokenEntry);
  (void)store->remove(kService, kRefreshTokenEntry);
}

Result<std::string> get_session_token(bool is_refresh) { return read_session_token(is_refresh); }
Result<void> store_session_token(std::string_view token, bool is_refresh) {
  return write_session_token(token, is_refresh);
}
void clear_session_tokens() { delete_session_tokens(); }

bool credential_store_usable() {
  auto v = platform::credential_store()->get(kService, kVaultKeyEntry);
  // A store that answers "no such entry" is usable, so this is true before any vault key exists.
  // The call only reads and creates nothing.
  return v || !unreachable(v.error());
}

}  // namespace zembra::secure_store
