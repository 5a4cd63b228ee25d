#pragma once
// Binds the configuration commands (config_get, config_set, config_get_all) on the dispatcher.
#include "app/dispatcher.h"

namespace zembra::config {

void register_commands(main::Dispatcher& d);

}  // namespace zembra::config
