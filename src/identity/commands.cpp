/*
 * Answers PIN requests with JSON replies and switches the governor session along with them.
 * Unlock, first PIN and PIN change run their checks first and reach governor::set_session only
 * after the PIN was verified or stored, so each early return leaves the session alone. The PIN
 * hash and its length are rows of the config table; identity_has_pin turns them into one number,
 * and check_local_secret_access relies on its 0 to tell a vault without a PIN from a locked one.
 */
#include "identity/commands.h"

#include "config/store.h"

#include <charconv>

#include "config/sealing.h"
#include "identity/auth.h"
#include "platform/log.h"

namespace zembra::identity {
namespace {

// std::from_chars takes no leading "+", so one is stripped first. The whole text must then be a
// number that fits: "+6" gives 6, while "6x", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::size_t reseal_plain_sensitive_values(const db::DbPool& pool) {
  // A failure is logged and counted as 0 instead of being passed on, so it cannot undo an unlock
  // that has already succeeded.
  auto sealed = config::reseal_plain_values(pool);
  if (!sealed) {
    log::warn("identity", "[identity] Re-seal skipped: {}", sealed.error().message);
    return 0;
  }
  if (*sealed > 0) log::info("identity", "[identity] Sealed {} plain sensitive config value(s)", *sealed);
  return *sealed;
}

Result<nlohmann::json> identity_unlock(governor::Governor& g, const db::DbPool& pool, std::string_view pin,
                                       const StartActivation& start_activation) {
  auto ok = auth::verify_pin_with_lockout(pool, pin);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return fail(std::string(kPinNotSetText));
  governor::set_session(g);
  reseal_plain_sensitive_values(pool);
  // Calling an empty std::function throws, so a caller may pass none.
  if (start_activation) start_activation();
  return nlohmann::json{{"vault_open", true}};
}

Result<nlohmann::json> identity_set_pin(governor::Governor& g, const db::DbPool& pool, std::string_view pin,
                                        const StartActivation& start_activation) {
  if (pin.size() < 4) return fail(std::string(kPinTooShortText));
  auto existing = pool.query_value("SELECT value FROM config WHERE key = 'master_pin_hash'");
  // A failed lookup must stop here: taken for "no PIN", it would let this call overwrite an
  // existing hash without proof of the old PIN.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return fail(std::string(kPinAlreadySetText));
  if (auto r = auth::set_master_pin_hash(pool, pin); !r) return std::unexpected(r.error());
  governor::set_session(g);
  // The first PIN opens the vault as an unlock does, and so starts replication: a new device of an
  // organisation syncs from its first PIN, not only from its next unlock.
  if (start_activation) start_activation();
  return nlohmann::json(true);
}

Result<nlohmann::json> identity_reset_pin(governor::Governor& g, const db::DbPool& pool, std::string_view old_pin,
                                          std::string_view new_pin) {
  auto ok = auth::verify_pin_with_lockout(pool, old_pin);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return fail(std::string(kOldPinWrongText));
  if (auto r = auth::set_master_pin_hash(pool, new_pin); !r) return std::unexpected(r.error());
  governor::set_session(g);
  return nlohmann::json(true);
}

Result<nlohmann::json> identity_has_pin(const db::DbPool& pool) {
  auto hash = pool.query_value("SELECT value FROM config WHERE key = 'master_pin_hash'");
  if (!hash) return std::unexpected(hash.error());
  if (!*hash) return nlohmann::json(0);
  auto len = pool.query_value("SELECT value FROM config WHERE key = 'master_pin_length'");
  if (!len) return std::unexpected(len.error());
  // The length is secondary to the hash: with a hash present, a missing or unreadable length still
  // reports 4, because 0 would mean that no PIN exists.
  std::uint32_t n = 4;
  if (*len) n = parse_u32((*len)->as_text()).value_or(4);
  return nlohmann::json(n);
}

nlohmann::json identity_lock(governor::Governor& g) {
  governor::clear_session(g);
  return nlohmann::json(true);
}

Result<void> check_local_secret_access(const governor::Governor& g, const db::DbPool& pool) {
  // Any name but the two always-allowed tools gets the session's verdict with the governor's texts.
  auto session = governor::check_tool_access(g, "get_local_secret");
  if (session) return {};
  auto pin = identity_has_pin(pool);
  // Only a lookup that succeeded and gave 0 lifts the refusal; a database error keeps it. The
  // signed read covers both number forms identity_has_pin produces, since is_number_integer also
  // accepts unsigned values.
  if (pin && pin->is_number_integer() && pin->get<std::int64_t>() == 0) return {};
  return session;
}

}  // namespace zembra::identity
