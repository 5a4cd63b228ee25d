#pragma once
// The user's Brave Search key: the command that stores it and puts it into effect, and the start-up step
// that applies a stored key. The key is stored through config::write_config_value (sealed when a vault key
// exists) and never logged.
#include <string>

#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "orchestrator/orchestrator.h"
#include "util/result.h"

namespace zembra::orchestrator {

// Stores the key exactly as given ("" means keyless), then replaces the search client under the lock.
// A database failure returns its text and leaves the client as it is.
asio::awaitable<Result<void>> set_brave_api_key(OrchestratorHandle orchestrator, db::DbPool pool, std::string key);

// Start-up: a non-empty stored key replaces the client's; empty, missing or unreadable (one warning)
// changes nothing.
asio::awaitable<void> apply_stored_search_key(OrchestratorHandle orchestrator, db::DbPool pool);

}  // namespace zembra::orchestrator
