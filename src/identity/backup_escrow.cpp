/*
 * Seals the vault key under a recovery code and can later open it again from a file. Making a code
 * wraps the key and parks the result in memory under a mutex; confirming the code's last four
 * characters writes it to the escrow file. Restoring reads that file, derives the AES key again
 * from the typed code and the stored salt, and puts the opened vault key into the credential
 * store. Wrapping and restoring share one normalisation and one derivation, so a change to either
 * makes escrows already written impossible to open.
 */
#include "identity/backup_escrow.h"

#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "db/database.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "util/aes_gcm.h"
#include "util/argon2id.h"
#include "util/crockford.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::backup_escrow {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltBytes = 16;
// 160 bits, which base32 turns into exactly 32 characters at 5 bits each, with no partial last
// character.
constexpr std::size_t kCodeBytes = 20;

const char* const kMissing =
    "ESCROW_MISSING: this backup carried no recovery escrow (created before recovery was set up, or already "
    "removed). It can only be restored on the machine that made it.";

// A new code waits here, in memory only, until the user has typed back its end: only then is its escrow
// written and recovery counts as set up. A code left unconfirmed (the page left, the program ended) never
// replaces the escrow that is in place.
struct Pending {
  std::string code;
  records::BackupEscrow escrow;
};
std::mutex pending_mutex;
std::optional<Pending> pending;

// The slow key derivation runs before the lock is taken. A second call overwrites the first one's
// entry, so only the newest code can be confirmed.
Result<std::string> make_pending(const std::string& key) {
  std::string code = new_recovery_code();
  auto escrow = wrap_vault_key(key, code);
  if (!escrow) return std::unexpected(escrow.error());
  std::lock_guard lock(pending_mutex);
  pending = Pending{code, std::move(*escrow)};
  return code;
}

// Looks at the directory entry itself without following a link, so a dangling symbolic link still
// counts as present.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<fs::path> escrow_path() { return platform::paths::app_data_dir() / kEscrowFile; }

std::optional<std::string> read_vault_key() { return db::read_vault_key(); }

std::string new_recovery_code() {
  std::array<std::uint8_t, kCodeBytes> raw{};
  util::fill_random(raw);
  const std::string plain = util::crockford_base32(raw);
  std::string code;
  // The 32 characters become eight groups of four, 39 characters with the dashes. The dashes are
  // for reading only: normalisation drops them before a key is derived.
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    if (i) code.push_back('-');
    code.append(plain, i, 4);
  }
  return code;
}

// Maps what a user may type to the code's own alphabet: "ab1o-il" becomes "AB1011". Upper-casing
// comes first so that the look-alike rules also catch i, l and o. U and everything else outside
// the alphabet is dropped silently, not reported.
std::string normalize_recovery_code(std::string_view code) {
  std::string out;
  for (char raw : code) {
    char c = raw;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'U')) out.push_back(c);
  }
  return out;
}

// The Argon2id input is the normalised text of the code, not the 20 random bytes behind it, so
// restoring needs only what the user types and the salt.
Result<std::array<std::uint8_t, 32>> derive_code_key(std::string_view code, std::span<const std::uint8_t> salt) {
  const std::string normalized = normalize_recovery_code(code);
  auto key = util::argon2id_raw(bytes_of(normalized), salt);
  if (!key) return fail("ESCROW_KDF: " + key.error().message);
  return *key;
}

// Salt and nonce are drawn afresh on each call, so even the same key and code give a different
// escrow, and no AES key meets the same nonce twice. Both are stored in clear beside the sealed
// key because opening needs them.
Result<records::BackupEscrow> wrap_vault_key(std::string_view vault_key, std::string_view code) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  util::fill_random(salt);
  auto key = derive_code_key(code, salt);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, util::kAesGcmNonceBytes> nonce{};
  util::fill_random(nonce);
  const auto sealed = util::aes256gcm_seal(*key, nonce, bytes_of(vault_key));
  records::BackupEscrow e;
  e.v = 1;
  e.salt = util::to_hex(salt);
  e.nonce = util::to_hex(nonce);
  e.wrapped_key = util::to_hex(sealed);
  return e;
}

Result<void> write_escrow_file(const fs::path& path, const records::BackupEscrow& escrow) {
  const std::string text = records::write_backup_escrow(escrow);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // The whole text goes to a temporary file first and is renamed over the escrow file, so a crash or a
  // full disk never leaves half an escrow behind (the old file stays until the new one is complete).
  fs::path tmp = path;
  // A sibling name keeps the rename within one folder, and so on one file system, where it
  // replaces the target in a single step. The process id keeps two running programs off each
  // other's temporary file.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the check below, since a full disk may show only when buffered bytes are
    // really written.
    if (out) out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return fail("ESCROW_WRITE: " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail("ESCROW_WRITE: " + ec.message());
  }
  return {};
}

// An empty result means there is nothing to show the user: either an escrow is in place or there
// is no vault key to protect. A returned code is only pending until confirm_escrow accepts its
// end.
Result<std::optional<std::string>> ensure_escrow() {
  auto path = escrow_path();
  if (!path) return std::unexpected(path.error());
  if (exists_at(*path)) return std::optional<std::string>{};
  auto key = read_vault_key();
  if (!key) return std::optional<std::string>{};
  auto code = make_pending(*key);
  if (!code) return std::unexpected(code.error());
  return std::optional<std::string>(std::move(*code));
}

Result<bool> escrow_status() {
  auto path = escrow_path();
  if (!path) return std::unexpected(path.error());
  return exists_at(*path);
}

// Unlike ensure_escrow, this goes ahead when an escrow exists. The old file and its code stay
// valid until the new code is confirmed.
Result<std::string> regenerate_escrow() {
  auto key = read_vault_key();
  if (!key) return fail("VAULT_KEY_ABSENT: database is not encrypted — no recovery code needed");
  return make_pending(*key);
}

Result<void> confirm_escrow(std::string_view last_characters) {
  // Held until the file is written, so a new code cannot replace the pending one between the
  // comparison and the write.
  std::lock_guard lock(pending_mutex);
  if (!pending) return fail("RECOVERY_NOT_PENDING: no new recovery code is waiting to be confirmed");
  const std::string code = normalize_recovery_code(pending->code);
  const std::string typed = normalize_recovery_code(last_characters);
  // Both sides are normalised, so for a code ending in 7K0M the entry "7kom" passes. The length
  // test comes first, because an entry of fewer characters must not match.
  if (typed.size() != 4 || code.compare(code.size() - 4, 4, typed) != 0)
    return fail("RECOVERY_CONFIRM_MISMATCH: the characters typed are not the end of the new recovery code");
  auto path = escrow_path();
  if (!path) return std::unexpected(path.error());
  const bool replaced = exists_at(*path);
  if (auto w = write_escrow_file(*path, pending->escrow); !w) return std::unexpected(w.error());
  // Cleared only after a successful write; a mismatch or a failed write leaves the code pending
  // for another try.
  pending.reset();
  if (replaced)
    log::info("identity::backup_escrow", "[ESCROW] recovery escrow replaced under a new code");
  else
    log::info("identity::backup_escrow", "[ESCROW] recovery escrow written");
  return {};
}

Result<void> restore_vault_key(std::string_view recovery_code) {
  auto path = escrow_path();
  if (!path) return std::unexpected(path.error());
  if (!exists_at(*path)) return fail(kMissing);

  std::string text;
  {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("ESCROW_READ: " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("ESCROW_READ: " + std::error_code(EIO, std::generic_category()).message());
  }
  auto escrow = records::read_backup_escrow(text);
  if (!escrow) return fail("ESCROW_PARSE: " + escrow.error().message);
  if (escrow->v != 1) return fail("ESCROW_VERSION_UNSUPPORTED: " + std::to_string(escrow->v));

  auto salt = util::decode_hex(escrow->salt);
  if (!salt) return fail("ESCROW_SALT_DECODE: " + salt.error().message);
  if (salt->size() != kSaltBytes) return fail("ESCROW_SALT_INVALID: expected 16 bytes");
  auto key = derive_code_key(recovery_code, *salt);
  if (!key) return std::unexpected(key.error());
  auto nonce = util::decode_hex(escrow->nonce);
  if (!nonce) return fail("ESCROW_NONCE_DECODE: " + nonce.error().message);
  // The fixed-size span built below requires exactly 12 bytes, so the length has to be settled
  // before it.
  if (nonce->size() != util::kAesGcmNonceBytes) return fail("ESCROW_NONCE_INVALID: expected 12 bytes");
  auto sealed = util::decode_hex(escrow->wrapped_key);
  if (!sealed) return fail("ESCROW_CT_DECODE: " + sealed.error().message);

  auto plain = util::aes256gcm_open(*key, std::span<const std::uint8_t, util::kAesGcmNonceBytes>(nonce->data(), 12),
                                    *sealed);
  // GCM's tag check fails alike for a wrong key and for altered data, so the two causes share one
  // message.
  if (!plain) return fail("RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");
  std::string restored(plain->begin(), plain->end());
  if (auto bad = utf8::error_text(restored)) return fail("ESCROW_UTF8: " + *bad);

  auto store = platform::credential_store();
  // Keep the key being replaced in a side entry first: should this escrow belong to another database,
  // the working key can still be put back. A failure to keep it stops the restore before anything changes.
  if (auto current = store->get(secure_store::kService, secure_store::kVaultKeyEntry);
      current && !current->empty() && *current != restored) {
    // Reached only when the stored key differs from the restored one. Repeating a restore
    // therefore does not overwrite the saved earlier key with the one just put in place.
    if (auto kept = store->set(secure_store::kService, secure_store::kPreviousVaultKeyEntry, *current); !kept)
      return fail("KEYRING_WRITE: " + kept.error().text);
  }
  if (auto w = store->set(secure_store::kService, secure_store::kVaultKeyEntry, restored); !w)
    return fail("KEYRING_WRITE: " + w.error().text);
  log::info("identity::backup_escrow", "[ESCROW] vault key restored from the recovery escrow");
  return {};
}

}  // namespace zembra::backup_escrow
