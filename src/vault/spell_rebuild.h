#pragma once
// The spell-corrector rebuilds that folder indexing, connector syncs and demo-vault indexing spawn when they
// finish.
#include <memory>

#include "db/pool.h"
#include "spell/upkeep.h"

namespace zembra::vault {

// A rebuild, then "[spell] corrector rebuilt after vault index".
asio::awaitable<void> rebuild_spell_after_index(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot);
// A rebuild, then "[spell] corrector rebuilt after connector sync".
asio::awaitable<void> rebuild_spell_after_connector(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot);
// A rebuild, then "[spell] corrector rebuilt after demo vault index".
asio::awaitable<void> rebuild_spell_after_demo(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot);

}  // namespace zembra::vault
