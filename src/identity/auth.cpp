/*
 * Stores the identity PIN as a hash in the config table and checks later entries against it.
 * Setting a PIN clears the lock-out counters only after both rows are written; checking one asks
 * for the lock-out before it reads the database or spends time on the hash.
 */
#include "identity/auth.h"

#include <mutex>

#include "identity/pin.h"
#include "secure_store/secure_store.h"

namespace zembra::auth {

Result<void> set_master_pin_hash(const db::DbPool& pool, std::string_view pin) {
  auto phc = secure_store::hash_pin(pin);
  if (!phc) return std::unexpected(phc.error());
  if (auto r = pool.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('master_pin_hash', ?1)", {*phc}); !r)
    return std::unexpected(r.error());
  if (auto r = pool.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('master_pin_length', ?1)",
                            {static_cast<std::int64_t>(pin.size())});
      !r)
    return std::unexpected(r.error());
  (void)secure_store::get_or_create_vault_key();
  std::lock_guard lock(secure_store::pin_lockout_mutex());
  secure_store::reset_pin_attempts();
  return {};
}

Result<bool> verify_pin_with_lockout(const db::DbPool& pool, std::string_view pin) {
  // Held across the whole check, hash included, so parallel guesses run one by one and each sees
  // the count the last one left.
  std::lock_guard lock(secure_store::pin_lockout_mutex());
  if (auto l = secure_store::lockout_remaining(); l.locked)
    return std::unexpected(secure_store::locked_error(l.secs_remaining));
  auto row = pool.query_value("SELECT value FROM config WHERE key = 'master_pin_hash' LIMIT 1");
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto m = secure_store::check_pin(pin, (*row)->as_text());
  if (!m) return std::unexpected(m.error());
  if (*m == secure_store::PinMatch::Match) {
    secure_store::reset_pin_attempts();
    return true;
  }
  // A wrong PIN is an error here, which leaves false to mean no PIN row.
  return std::unexpected(secure_store::record_wrong_pin());
}

}  // namespace zembra::auth
