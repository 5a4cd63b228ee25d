#include "peer_sync/activation.h"

#include <fmt/format.h>

#include "peer_sync/service.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "sync_exchange/listener.h"

namespace zembra::peer_sync {
namespace {

// The sync listener; `running` goes back to false when it ends (its bind failed). A port it could not open
// is said on `problem` (the sync status gives it as a reason for being alone) until a listener listens.
asio::awaitable<void> listen_until_it_ends(std::string org_id, db::DbPool pool, std::shared_ptr<std::atomic<bool>> running,
                                           std::shared_ptr<Guarded<std::optional<std::string>>> problem) {
  tcp_sync::ListenerOptions options;
  if (problem) {
    options.on_listening = [problem](std::uint16_t, std::function<void()>) { problem->set(std::nullopt); };
    options.on_bind_failure = [problem](std::uint16_t port, const std::string& error) {
      problem->set(fmt::format("Other devices cannot send their changes to this one: its sync port {} could not be "
                               "opened ({}).", port, error));
    };
  }
  co_await tcp_sync::run_listener(std::move(org_id), std::move(pool), std::move(options));
  if (running) running->store(false);
}

}  // namespace

void activate_crdt_sync(const Activation& activation) {
  const db::DbPool& pool = activation.pool;
  const std::string org_id = get_or_create_org_id(pool);
  // An id an older build let through that breaks the rule: said at error level and on the sync status.
  // Sync goes on with it (the other devices hold the same one), but it is guessable.
  const auto problem = org_id_problem(org_id);
  if (problem) log::error("peer_sync", "[peer_sync] {}", *problem);
  if (activation.state) activation.state->org_id_problem->set(problem);
  for (const char* table : kReplicatedTables) {
    auto marked = pool.query_value("SELECT EXISTS(SELECT 1 FROM crdt_activation_log WHERE table_name = ?1)", {table});
    if (marked && *marked && (*marked)->as_bool()) {
      log::debug("peer_sync", "[crsql] {} already marked as CRR — skipping", table);
      continue;
    }
    // A table this database does not hold (yet) is not marked, and that is no fault to report.
    auto present = pool.query_value("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)",
                                    {table});
    if (present && *present && !(*present)->as_bool()) continue;
    // The name comes from the fixed list above, never from outside.
    if (auto r = pool.execute(fmt::format("SELECT crsql_as_crr('{}')", table)); !r) {
      log::warn("peer_sync", "[crsql] crsql_as_crr({}) failed: {}", table, r.error().message);
      continue;
    }
    (void)pool.execute("INSERT OR IGNORE INTO crdt_activation_log (table_name) VALUES (?1)", {table});
    log::info("peer_sync", "[crsql] {} marked as CRR", table);
  }
  if (activation.start_service) {
    activation.start_service(org_id, pool, activation.state);
  } else {
    start_sync_service(org_id, activation.state->node_id, activation.state, pool);
  }
  // One listener at a time: the first PIN and the unlock that follows both activate, and a second
  // listener could only fail to bind the port the first one holds (and say that sync will not work).
  // One whose bind failed has ended, so a later activation tries again.
  if (activation.state && activation.state->listener_running->exchange(true)) {
    log::debug("peer_sync", "[peer_sync] the sync listener is running already");
  } else if (activation.start_listener) {
    activation.start_listener(org_id, pool, activation.state);
  } else {
    platform::shared_runtime().spawn([org_id, pool, running = activation.state ? activation.state->listener_running
                                                                               : nullptr,
                                      problem = activation.state ? activation.state->listener_problem : nullptr] {
      return listen_until_it_ends(org_id, pool, running, problem);
    });
  }
  platform::emit_to(activation.events, "sync-activated", nlohmann::json::object());
}

}  // namespace zembra::peer_sync
