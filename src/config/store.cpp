/*
 * Settings are text rows of one table. A value's prefix tells readers whether it must be opened,
 * while the key's name tells writers whether it must be sealed. Single-key reads go through
 * stored_value and differ in how they report a value that cannot be opened. Writes pass
 * check_value first, are sealed if the key calls for it, and end in the shared upsert.
 * reseal_plain_values later picks up what write_config_value had to leave in clear.
 */
#include "config/store.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "config/sealing.h"
#include "platform/files.h"
#include "util/org_key.h"

namespace zembra::config {
namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM config WHERE key = ?1";
// ON CONFLICT(key) needs a unique index or primary key on that column; without one the database
// rejects the statement.
constexpr std::string_view kUpsert =
    "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

// The stored text of `key`, or nullopt when there is no row.
Result<std::optional<std::string>> stored_value(const db::DbPool& pool, std::string_view key) {
  auto v = pool.query_value(kSelectValue, {key});
  if (!v) return std::unexpected(v.error());
  // The outer Result is about the query and the inner optional about the row, so callers test both
  // before reading the text.
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>((*v)->as_text());
}

}  // namespace

std::uint64_t max_file_bytes(const db::DbPool& pool) {
  auto v = read_config_value(pool, platform::kMaxFileBytesSetting);
  // A failed read, a missing row and a value that cannot be opened all arrive as nullptr, so
  // callers get a cap and no error.
  return platform::max_file_bytes_from(v && *v ? &**v : nullptr);
}

Result<std::optional<std::string>> read_config_value(const db::DbPool& pool, std::string_view key) {
  auto v = stored_value(pool, key);
  if (!v || !*v) return v;
  if (!is_sealed(**v)) return v;
  auto plain = decrypt_value(**v);
  // The reason is dropped here; config_get passes it on.
  if (!plain) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*plain));
}

SettingsReader settings_reader(db::DbPool pool) {
  // The closure holds its own pool object, so the reader does not depend on the caller's variable.
  return [pool = std::move(pool)](std::string_view key) { return read_config_value(pool, key); };
}

bool is_ui_protected_key(std::string_view key) { return key == "master_pin_hash" || key == "master_pin_length"; }

Result<std::optional<std::string>> config_get(const db::DbPool& pool, std::string_view key) {
  auto v = stored_value(pool, key);
  if (!v || !*v || !is_sealed(**v)) return v;
  auto plain = decrypt_value(**v);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

namespace {

// The organisation id is the organisation's secret: a value that can be guessed is refused, whoever sets it.
Result<void> check_value(std::string_view key, std::string_view value) {
  if (key == "org_id") return util::org_key::check_org_id(value);
  return {};
}

}  // namespace

Result<void> config_set(const db::DbPool& pool, std::string_view key, std::string_view value) {
  // write_config_value has no such check, so program code can still write these keys through it.
  if (is_ui_protected_key(key))
    return fail(fmt::format("PROTECTED_KEY: {} can only be changed through the Master PIN commands", key));
  if (auto ok = check_value(key, value); !ok) return ok;
  std::string stored(value);
  if (is_sensitive_key(key)) {
    auto sealed = encrypt_value(value);
    // Leaving before the upsert keeps the old row and never puts the clear text in the table.
    if (!sealed) return std::unexpected(sealed.error());
    stored = std::move(*sealed);
  }
  auto r = pool.execute(kUpsert, {key, stored});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> write_config_value(const db::DbPool& pool, std::string_view key, std::string_view value) {
  if (auto ok = check_value(key, value); !ok) return ok;
  std::string stored(value);
  if (is_sensitive_key(key)) {
    // On any sealing failure `stored` still holds the clear text from the line above, and that is
    // written.
    if (auto sealed = encrypt_value(value)) stored = std::move(*sealed);
  }
  auto r = pool.execute(kUpsert, {key, stored});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::size_t> reseal_plain_values(const db::DbPool& pool) {
  // Leaving out sealed rows keeps a repeated run from sealing a value twice.
  auto rows = pool.query("SELECT key, value FROM config WHERE value NOT LIKE 'ENC:%'");
  if (!rows) return std::unexpected(rows.error());
  std::size_t sealed_count = 0;
  for (const auto& row : *rows) {
    const std::string key = row[0].as_text();
    if (!is_sensitive_key(key)) continue;
    auto sealed = encrypt_value(row[1].as_text());
    if (!sealed) continue;
    auto r = pool.execute("UPDATE config SET value = ?1, updated_at = CURRENT_TIMESTAMP WHERE key = ?2", {*sealed, key});
    // A key deleted since the selection updates no row and is not counted.
    if (r && *r > 0) ++sealed_count;
  }
  return sealed_count;
}

Result<nlohmann::json> config_get_all(const db::DbPool& pool) {
  auto rows = pool.query("SELECT key, value FROM config");
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json out = nlohmann::json::object();  // std::map: keys written in ascending byte order
  for (const auto& row : *rows) {
    std::string key = row[0].as_text();
    std::string value = row[1].as_text();
    if (is_sealed(value)) {
      auto plain = decrypt_value(value);
      // One value that cannot be opened becomes null instead of failing the whole listing.
      out[key] = plain ? nlohmann::json(std::move(*plain)) : nlohmann::json(nullptr);
    } else {
      out[key] = std::move(value);
    }
  }
  return out;
}

}  // namespace zembra::config
