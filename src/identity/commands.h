#pragma once
// The identity commands: set, prove, change and ask about the identity PIN, and lock the governor
// session again. A successful identity_unlock / identity_set_pin / identity_reset_pin opens the session
// (governor::set_session); a failure never changes it. The dispatcher binds them in
// src/app/commands_identity.cpp; the PIN calls block, so they run off the IO threads.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "governor/governor.h"
#include "util/result.h"

namespace zembra::identity {

inline constexpr std::string_view kPinNotSetText = "PIN_NOT_SET: No master PIN configured. Call identity_set_pin first.";
inline constexpr std::string_view kPinTooShortText = "VALIDATION_ERR: PIN must be at least 4 characters.";
inline constexpr std::string_view kOldPinWrongText = "WRONG_PIN: Old PIN is incorrect.";
inline constexpr std::string_view kPinAlreadySetText =
    "PIN_ALREADY_SET: A master PIN is already set. Use identity_reset_pin with the current PIN to change it.";

// Starts the replication activation in the background (the caller decides where it runs).
using StartActivation = std::function<void()>;

// Verifies the PIN, opens the session, seals plain sensitive config values, starts the activation and
// replies {"vault_open": true}.
Result<nlohmann::json> identity_unlock(governor::Governor& g, const db::DbPool& pool, std::string_view pin,
                                       const StartActivation& start_activation);
// The first PIN (at least 4 bytes); refused when one is set. Opens the session and starts the activation
// as an unlock does. Replies true.
Result<nlohmann::json> identity_set_pin(governor::Governor& g, const db::DbPool& pool, std::string_view pin,
                                        const StartActivation& start_activation);
// Proves the old PIN, stores the new one (no length rule). Replies true.
Result<nlohmann::json> identity_reset_pin(governor::Governor& g, const db::DbPool& pool, std::string_view old_pin,
                                          std::string_view new_pin);
// 0 with no PIN, else the stored length (4 when it is missing or not a number).
Result<nlohmann::json> identity_has_pin(const db::DbPool& pool);
// Locks a session that exists. Replies true.
nlohmann::json identity_lock(governor::Governor& g);

// Whether the backend's per-run secret may be handed out: yes while the session is unlocked or while no
// PIN is set. Otherwise (a PIN exists, or the PIN lookup failed) the governor's refusal text:
// AUTH_REQUIRED before any unlock, VAULT_LOCKED after a lock.
Result<void> check_local_secret_access(const governor::Governor& g, const db::DbPool& pool);

// Seals every plain value of a sensitive key in the config table; failures skip (the query: all; a
// row: that row). Returns how many rows were sealed.
std::size_t reseal_plain_sensitive_values(const db::DbPool& pool);

}  // namespace zembra::identity
