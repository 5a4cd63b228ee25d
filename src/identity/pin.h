#pragma once
// The master PIN: Argon2id hashes in PHC form and the lock-out shared by both PIN variants.
//
// Two variants share the counters "pin-attempts" and "pin-lockout-ts" (credential store, service
// "zembra-ai"): the credential-store PIN ("master-pin", commands set_master_pin / verify_master_pin /
// get_pin_status, here) and the identity PIN (config rows, identity/auth.h). Wrong PINs of either add up;
// a lock-out started by one blocks the other. 5 wrong PINs lock for max(1, failures / 5) * 300 seconds.
//
// Usage:
//   auto ok = zembra::secure_store::verify_master_pin_with_lockout(pin);   // true, or the error text
//   nlohmann::ordered_json s = zembra::secure_store::pin_status();         // PinStatus
//   // The check -> verify -> counter write span of every verifier holds pin_lockout_mutex().
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "util/result.h"

namespace zembra::secure_store {

inline constexpr std::string_view kMasterPinEntry = "master-pin";
inline constexpr std::string_view kPinAttemptsEntry = "pin-attempts";
inline constexpr std::string_view kPinLockoutTsEntry = "pin-lockout-ts";

inline constexpr std::uint32_t kMaxPinAttempts = 5;
inline constexpr std::uint64_t kLockoutUnitSecs = 300;

inline constexpr std::string_view kPinNotSet = "PIN not set. Call set_master_pin first.";

// ---------------------------------------------------------------- hashing

// Argon2id, v19, m=19456 KiB, t=2, p=1, 16-byte salt from the OS random source, 32-byte output, as a PHC
// string ("$argon2id$v=19$m=19456,t=2,p=1$<22 chars>$<43 chars>"). Failures carry the hasher's text.
Result<std::string> hash_pin(std::string_view pin);

enum class PinMatch { Match, NoMatch };
// Checks the PIN against a PHC string with the string's own algorithm, version and parameters. A text
// that is not a PHC string fails ("password hash string missing field", ...); a well-formed string whose
// hash does not match, or that the hasher rejects, is NoMatch.
Result<PinMatch> check_pin(std::string_view pin, std::string_view phc);

// ---------------------------------------------------------------- time seam

// Current Unix time in whole seconds from the PIN clock; 0 before 1970.
std::uint64_t unix_now_secs();
// Replaces the clock the lock-out reads (tests); nullptr returns to the system clock.
void set_pin_clock(platform::Clock* clock);

// ---------------------------------------------------------------- counters

// The one process-wide lock of the lock-out rule: held from the lock-out test to the last counter write
// by every verifier and setter of both variants.
std::mutex& pin_lockout_mutex();

struct Lockout {
  bool locked = false;
  std::uint64_t secs_remaining = 0;
};
// The lock-out test; an expired lock resets the counters.
Lockout lockout_remaining();
// Deletes "pin-lockout-ts", then "pin-attempts"; failures ignored.
void reset_pin_attempts();
// The stored count; missing or unparseable counts as 0.
std::uint32_t read_pin_attempts();
// Writers ignore failures.
void write_pin_attempts(std::uint32_t count);
void write_lockout_ts(std::uint64_t unix_secs);

// Counts one wrong PIN and returns its failure ("WRONG_PIN: ..." or "LOCKED: ... Vault locked ...").
// The caller holds pin_lockout_mutex().
Error record_wrong_pin();
// "LOCKED: Too many failed attempts. Try again in {} seconds."
Error locked_error(std::uint64_t secs_remaining);

// ---------------------------------------------------------------- the credential-store PIN

// PinStatus: {"locked", "lockout_secs_remaining", "remaining_attempts"} in this order. Clears an expired
// lock.
nlohmann::ordered_json pin_status();
// set_master_pin: refuses to replace a PIN that is set; no length rule; ensures the vault key and
// resets the counters.
Result<void> store_master_pin_hash(std::string_view pin);
// verify_master_pin: true, or a lock-out / wrong-PIN / not-set / hash-format / store text.
Result<bool> verify_master_pin_with_lockout(std::string_view pin);

}  // namespace zembra::secure_store
