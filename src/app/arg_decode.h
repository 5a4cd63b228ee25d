#pragma once
// Decoding of one JSON command argument by its kind (command_table.h). The error message is the JSON
// reader's reason, which the dispatcher puts after "invalid args `key` for command `name`: ".
#include "app/dispatcher.h"

namespace zembra::main {

// For every JSON kind but Record and Records (those have bound readers). `value` is never null for the
// optional kinds: the dispatcher has already taken null as absent.
Result<Args::Value> decode_arg(Kind kind, const nlohmann::json& value);

}  // namespace zembra::main
