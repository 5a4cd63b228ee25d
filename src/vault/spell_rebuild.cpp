#include "vault/spell_rebuild.h"

#include "platform/log.h"

namespace zembra::vault {
namespace {

// A rebuild and its log line (a struct member started with co_spawn: no coroutine parameters, see
// spell/upkeep.cpp).
struct LoggedRebuild {
  db::DbPool pool;
  std::shared_ptr<spell::SpellCorrectorSlot> slot;
  const char* message;

  asio::awaitable<void> operator()() {
    auto build = spell::rebuild(pool, slot);  // made before the co_await (see spell/upkeep.cpp)
    co_await std::move(build);
    log::info("vault", "{}", message);
  }
};

asio::awaitable<void> start(LoggedRebuild task) {
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> rebuild_spell_after_index(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot) {
  return start({std::move(pool), std::move(slot), "[spell] corrector rebuilt after vault index"});
}

asio::awaitable<void> rebuild_spell_after_connector(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot) {
  return start({std::move(pool), std::move(slot), "[spell] corrector rebuilt after connector sync"});
}

asio::awaitable<void> rebuild_spell_after_demo(db::DbPool pool, std::shared_ptr<spell::SpellCorrectorSlot> slot) {
  return start({std::move(pool), std::move(slot), "[spell] corrector rebuilt after demo vault index"});
}

}  // namespace zembra::vault
