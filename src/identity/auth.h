#pragma once
// The identity PIN: its PHC hash and byte length are the config rows "master_pin_hash" and
// "master_pin_length"; wrong PINs count in the lock-out shared with the credential-store PIN
// (identity/pin.h). Both calls block (one Argon2id evaluation): run them off the IO threads.
#include <string_view>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::auth {

// Hashes the PIN and writes both rows (INSERT OR REPLACE), then ensures the vault key and resets the
// lock-out counters. Hashing and database failures are returned with their own texts; a row written
// before a failure stays.
Result<void> set_master_pin_hash(const db::DbPool& pool, std::string_view pin);

// true: the PIN matches (counters reset). false: no identity PIN is set (nothing counted). Errors: the
// lock-out and wrong-PIN texts, the database's text, the hash-format text.
Result<bool> verify_pin_with_lockout(const db::DbPool& pool, std::string_view pin);

}  // namespace zembra::auth
