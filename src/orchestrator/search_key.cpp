/*
 * Keeps the stored Brave key and the live search client in step. Database work runs through
 * run_blocking, and the Orchestrator's lock is taken only afterwards, so a slow database does not
 * hold up chat turns.
 */
#include "orchestrator/search_key.h"

#include "config/store.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra::orchestrator {

asio::awaitable<Result<void>> set_brave_api_key(OrchestratorHandle orchestrator, db::DbPool pool, std::string key) {
  if (!orchestrator) co_return fail("INTERNAL: the Orchestrator is not set up");
  // Capturing by reference works because the coroutine's frame, which owns pool and key, stays
  // alive while it is suspended here.
  auto written = co_await platform::shared_runtime().run_blocking(
      [&pool, &key] { return config::write_config_value(pool, "brave_api_key", key); });
  if (!written) co_return std::unexpected(written.error());
  // An empty key becomes no key at all, which is how new_client is told to go without Brave.
  std::optional<std::string> optional_key;
  if (!key.empty()) optional_key = std::move(key);
  auto guard = co_await orchestrator->lock.lock();
  set_search_api_key(orchestrator->value, std::move(optional_key));
  co_return Result<void>{};
}

asio::awaitable<void> apply_stored_search_key(OrchestratorHandle orchestrator, db::DbPool pool) {
  auto stored = co_await platform::shared_runtime().run_blocking([&pool]() -> Result<std::optional<std::string>> {
    auto v = config::read_config_value(pool, "brave_api_key");
    // Errors and readable values go straight back; only an empty result needs the raw look below,
    // which tells a missing row from an unreadable one.
    if (!v || *v) return v;
    // Nothing readable: a row that is there holds a sealed value that cannot be opened.
    auto raw = pool.query_value("SELECT value FROM config WHERE key = 'brave_api_key' LIMIT 1");
    if (raw && *raw) return fail("the sealed value cannot be opened");
    return v;
  });
  if (!stored) {
    log::warn("orchestrator", "[Orchestrator] stored Brave Search key not applied: {}", stored.error().message);
    co_return;
  }
  if (!*stored || (*stored)->empty()) co_return;
  auto guard = co_await orchestrator->lock.lock();
  set_search_api_key(orchestrator->value, std::move(**stored));
}

}  // namespace zembra::orchestrator
