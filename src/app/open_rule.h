#pragma once
// The local files the UI's open operation (plugin:shell|open) may hand to the default handler: files of
// the registered vault folders and of the peer receive folder (vault/open_rule.h). Before setup has
// registered the database nothing local is admitted.
#include <string>

#include "platform/state.h"
#include "util/result.h"

namespace zembra::main {

Result<std::string> admit_local_open_target(const platform::StateRegistry& state, const std::string& target);

}  // namespace zembra::main
