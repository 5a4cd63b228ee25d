#include "vault/spell_rebuild.h"

#include "platform/log.h"

namespace zembra::vault {

asio::awaitable<void> rebuild_spell_after_index(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot) {
  co_await spell::rebuild(std::move(pool), std::move(slot));
  log::info("vault", "[spell] corrector rebuilt after vault index");
}

asio::awaitable<void> rebuild_spell_after_demo(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot) {
  co_await spell::rebuild(std::move(pool), std::move(slot));
  log::info("vault", "[spell] corrector rebuilt after demo vault index");
}

}  // namespace zembra::vault
