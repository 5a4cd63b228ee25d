#pragma once
// The configuration store: text settings in the `config` table, sensitive ones sealed (config/sealing.h).
//
// Every module reads a setting through read_config_value, which opens sealed values:
//   Result<std::optional<std::string>> v = config::read_config_value(pool, "chat_provider");
//   // error: the database failed; nullopt: no row, or a sealed value that cannot be opened
// Modules that take an injected reader (llm::SettingsReader, onnx_embed::SettingsReader) get one with
//   options.settings = config::settings_reader(pool);
//
// The three UI commands (config_get, config_set, config_get_all) are bound in config/commands.cpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::config {

// "SELECT value FROM config WHERE key = ?1": the database's error unchanged; no row -> nullopt; a value
// beginning "ENC:" opened, or nullopt when it cannot be opened (nothing logged); any other value as is.
Result<std::optional<std::string>> read_config_value(const db::DbPool& pool, std::string_view key);

// The cap on a file the program reads whole (platform/files.h): the setting "max_file_bytes" when it
// holds a positive number of bytes, else 256 MiB.
std::uint64_t max_file_bytes(const db::DbPool& pool);

// The injected settings reader of the model runtime and the embedder, bound to the pool.
using SettingsReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;
SettingsReader settings_reader(db::DbPool pool);

// How subsystems write a setting of their own: a sensitive key's value is sealed when a vault key exists
// (without one it is stored in clear, to be sealed by reseal_plain_values at the next unlock); upsert
// with a fresh updated_at. The database's error unchanged. An `org_id` that breaks the rule of
// util::org_key::check_org_id is refused with its "WEAK_ORG_ID: ..." text, nothing written.
Result<void> write_config_value(const db::DbPool& pool, std::string_view key, std::string_view value);

// Seals every sensitive value still stored in clear (run at unlock). A value that cannot be sealed stays
// in clear and the other rows are still processed. Gives the number of values sealed; a database error
// of the selection is returned.
Result<std::size_t> reseal_plain_values(const db::DbPool& pool);

// Keys the UI may not write: they hold the Master PIN, which only the PIN commands (which check the old
// PIN) may replace.
bool is_ui_protected_key(std::string_view key);

// The UI's read of one key: nullopt for no row; a sealed value opened, or its opening failure as the
// error (so a locked or damaged value differs from an absent one); the database's error text unchanged.
Result<std::optional<std::string>> config_get(const db::DbPool& pool, std::string_view key);

// The UI's write: refuses the Master PIN keys; seals the value when the key is sensitive (without a
// vault key: the VAULT_LOCKED text, nothing written); refuses an `org_id` that breaks the rule of
// util::org_key::check_org_id ("WEAK_ORG_ID: " and the rule); upserts with a fresh updated_at.
Result<void> config_set(const db::DbPool& pool, std::string_view key, std::string_view value);

// Every key with its value (sealed ones opened, null when they cannot be), keys in ascending byte order.
Result<nlohmann::json> config_get_all(const db::DbPool& pool);

}  // namespace zembra::config
