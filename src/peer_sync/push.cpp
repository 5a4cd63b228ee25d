#include "peer_sync/push.h"

#include <chrono>
#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra::peer_sync {
namespace {

// The peers a push runs to now, process-wide.
std::mutex running_mu;
std::set<std::string>& running() {
  static std::set<std::string> s;
  return s;
}

struct Running {
  std::string peer;
  bool owned = false;
  explicit Running(std::string p) : peer(std::move(p)) {
    std::lock_guard lock(running_mu);
    owned = running().insert(peer).second;
  }
  ~Running() {
    if (!owned) return;
    std::lock_guard lock(running_mu);
    running().erase(peer);
  }
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> store_mark(platform::Runtime* rt, db::DbPool pool, std::string peer, std::int64_t mark) {
  // (Built before the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  auto job = [pool, peer, mark] { return write_mark(pool, peer, mark); };
  auto op = rt->run_blocking(std::move(job));
  (void)co_await std::move(op);
}

}  // namespace

std::int64_t read_mark(const db::DbPool& pool, const std::string& peer_node_id) {
  auto v = pool.query_value(
      "SELECT seq FROM sync_vector_clock WHERE table_name = '__db_version__' AND node_id = ?1", {peer_node_id});
  return v && *v ? (*v)->as_int() : 0;
}

Result<void> write_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark) {
  auto r = pool.execute(
      "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
      "VALUES ('__db_version__', ?1, ?2, strftime('%s','now')) "
      "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = max(sync_vector_clock.seq, excluded.seq), "
      "updated_at = excluded.updated_at",
      {peer_node_id, mark});
  if (!r) return std::unexpected(r.error());
  return {};
}

asio::awaitable<void> push_changes_to_peer(PushTarget t, tcp_sync::PushOptions options) {
  Running guard(t.peer_node_id);
  if (!guard.owned) {
    log::debug("peer_sync", "[peer_sync] Push to {} already running — not starting another", t.peer_node_id);
    co_return;
  }
  platform::Runtime* rt = options.runtime != nullptr ? options.runtime : &platform::shared_runtime();
  options.runtime = rt;
  auto mark_job = [pool = t.pool, peer = t.peer_node_id] { return read_mark(pool, peer); };
  auto mark_op = rt->run_blocking(std::move(mark_job));
  const std::int64_t since = co_await std::move(mark_op);
  options.accepted = [rt, pool = t.pool, peer = t.peer_node_id](std::int64_t mark) {
    return store_mark(rt, pool, peer, mark);
  };
  auto push_op = tcp_sync::push_changes(t.pool, t.host, t.port, t.org_id, t.node_id, since, options);
  auto mark = co_await std::move(push_op);
  if (!mark) {
    log::warn("peer_sync", "[peer_sync] Push to {} failed: {}", t.peer_node_id, mark.error().message);
    co_return;
  }
  // Nothing sent: the mark row is written again with the same value (its time moves).
  if (*mark == since) {
    auto store_op = store_mark(rt, t.pool, t.peer_node_id, since);
    co_await std::move(store_op);
  }
  if (t.last_sync_at) t.last_sync_at->set(unix_now());
  log::info("peer_sync", "[peer_sync] Sync complete with {}, db_version={}", t.peer_node_id, *mark);
}

}  // namespace zembra::peer_sync
