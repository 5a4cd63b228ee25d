#pragma once
// How the model runtime reads its settings from the configuration store. The application passes a reader
// bound to the database (config::read_config_value, which opens sealed values); tests pass a map.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::llm {

// The stored value of a key, nullopt when there is no row (or it cannot be opened), an error when the read
// failed. Every reader in the runtime treats an error as "unset".
using SettingsReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;

// The value of `key`, or nullopt when unset or when the read failed.
std::optional<std::string> read_setting(const SettingsReader& reader, std::string_view key);

}  // namespace zembra::llm
