#include "peer_sync/push.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/runtime.h"
#include "sync_exchange/epoch.h"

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

// `began`: the epoch the push read with its mark (see write_pushed_mark).
asio::awaitable<void> store_mark(platform::Runtime* rt, db::DbPool pool, std::string peer, std::int64_t mark,
                                 std::optional<std::int64_t> epoch, std::optional<std::int64_t> began) {
  // (Built before the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  auto job = [pool, peer, mark, epoch, began] { return write_pushed_mark(pool, peer, mark, epoch, began); };
  auto op = rt->run_blocking(std::move(job));
  auto r = co_await std::move(op);
  if (!r)
    log::debug("peer_sync", "[peer_sync] Mark of {} not stored: {}", peer, r.error().message);
  else if (!*r)
    log::info("peer_sync", "[peer_sync] {} stated another epoch of its database during the push: its mark "
                           "starts again from 0", peer);
}

constexpr const char* kMarkUpsert =
    "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
    "VALUES ('__db_version__', ?1, ?2, strftime('%s','now')) "
    "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = max(sync_vector_clock.seq, excluded.seq), "
    "updated_at = excluded.updated_at";

// How often one push starts again from 0 when the peer's epoch changes under it.
constexpr int kEpochRestarts = 2;

}  // namespace

Mark read_mark(const db::DbPool& pool, const std::string& peer_node_id) {
  Mark m;
  auto rows = pool.query("SELECT table_name, seq, updated_at FROM sync_vector_clock WHERE node_id = ?1 AND "
                         "table_name IN ('__db_version__', '__epoch__')",
                         {peer_node_id});
  if (!rows) return m;
  for (const auto& r : *rows) {
    if (r[0].as_text() == "__db_version__") {
      m.seq = r[1].as_int();
    } else {
      m.epoch = r[1].as_int();
      m.epoch_seen_at = r[2].as_int();
    }
  }
  return m;
}

namespace {

// (`began` given: a push's mark, see write_pushed_mark.)
Result<bool> store_mark_row(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark,
                            std::optional<std::int64_t> epoch, const std::optional<std::int64_t>* began) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  auto stored = (*conn)->query_value(
      "SELECT seq FROM sync_vector_clock WHERE table_name = '__epoch__' AND node_id = ?1", {peer_node_id});
  if (!stored) return std::unexpected(stored.error());
  const std::optional<std::int64_t> known = *stored ? std::optional((*stored)->as_int()) : std::nullopt;
  if (began != nullptr && epoch && known && known != *began && known != *epoch) return false;
  if (epoch) {
    // The epoch and when a reply last named it.
    auto r = (*conn)->execute(
        "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
        "VALUES ('__epoch__', ?1, ?2, strftime('%s','now')) "
        "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = excluded.seq, updated_at = excluded.updated_at",
        {peer_node_id, *epoch});
    if (!r) return std::unexpected(r.error());
    if (known && *known != *epoch) {
      // Another database of the peer: its mark starts here, and what was received of the earlier one no
      // longer counts (the receiving side, which shares the epoch row, forgets it too when it learns first).
      r = (*conn)->execute(
          "DELETE FROM sync_vector_clock WHERE table_name IN ('__db_version__', '__received__') AND node_id = ?1",
          {peer_node_id});
      if (!r) return std::unexpected(r.error());
    }
  }
  if (auto r = (*conn)->execute(kMarkUpsert, {peer_node_id, mark}); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return true;
}

}  // namespace

Result<void> write_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark,
                        std::optional<std::int64_t> epoch) {
  auto r = store_mark_row(pool, peer_node_id, mark, epoch, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> write_pushed_mark(const db::DbPool& pool, const std::string& peer_node_id, std::int64_t mark,
                               std::optional<std::int64_t> epoch, std::optional<std::int64_t> began) {
  return store_mark_row(pool, peer_node_id, mark, epoch, &began);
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
  Mark since = co_await std::move(mark_op);
  // The epoch the mark being pushed from was read with: a mark acknowledged in it is not stored over an
  // epoch the peer's own change set stated meanwhile.
  auto began = std::make_shared<std::optional<std::int64_t>>(since.epoch);
  options.accepted = [rt, pool = t.pool, peer = t.peer_node_id, began](std::int64_t mark,
                                                                      std::optional<std::int64_t> epoch) {
    return store_mark(rt, pool, peer, mark, epoch, *began);
  };
  Result<tcp_sync::Pushed> pushed = tcp_sync::Pushed{};
  // Each peer is asked in the run's first push to it whether it holds more of this database than it has (a
  // database put back from a copy while the program was stopped is caught up then, not ten minutes on),
  // until it has answered once.
  const bool first = !tcp_sync::answered_this_run(t.pool, t.peer_node_id);
  options.probe = first || (since.epoch && unix_now() - since.epoch_seen_at >= kEpochProbeSeconds);
  if (first) {
    // Nothing of this run has reached the peer yet: it may hold at most what this database held at the open.
    options.history_top = tcp_sync::opened_clock(t.pool);
  }
  options.peer_node_id = t.peer_node_id;  // only that node, as its channel states it, gets the changes
  bool restated = false;
  for (int round = 0;; ++round) {
    options.epoch = since.epoch;
    auto push_op = tcp_sync::push_changes(t.pool, t.host, t.port, t.org_id, t.node_id, since.seq, options);
    pushed = co_await std::move(push_op);
    if (pushed && pushed->behind && !restated) {
      // This database took a new epoch: the peer hears it now (and offers it everything again), not at
      // the next change.
      restated = true;
      options.probe = true;
      options.history_top.reset();
      auto reread_job = [pool = t.pool, peer = t.peer_node_id] { return read_mark(pool, peer); };
      auto reread_op = rt->run_blocking(std::move(reread_job));
      since = co_await std::move(reread_op);
      *began = since.epoch;
      --round;
      continue;
    }
    if (!pushed || !pushed->epoch_changed) break;
    // The peer's database is another than the one the mark was acknowledged by (a restore from a backup):
    // it may lack anything, so everything is offered again.
    log::info("peer_sync",
              "[peer_sync] {} answers from another database (epoch {}, was {}) — pushing everything again",
              t.peer_node_id, *pushed->epoch, *since.epoch);
    since = Mark{0, pushed->epoch, unix_now()};
    options.probe = false;
    options.history_top.reset();
    auto reset_op = store_mark(rt, t.pool, t.peer_node_id, 0, since.epoch, *began);
    co_await std::move(reset_op);
    *began = since.epoch;
    if (round + 1 == kEpochRestarts) {
      pushed = fail("the peer's database changed during the push");
      break;
    }
  }
  if (!pushed) {
    log::warn("peer_sync", "[peer_sync] Push to {} failed: {}", t.peer_node_id, pushed.error().message);
    co_return;
  }
  tcp_sync::note_answered(t.pool, t.peer_node_id);
  // Nothing sent: the mark row is written again with the same value (its time moves).
  if (pushed->mark == since.seq) {
    auto store_op = store_mark(rt, t.pool, t.peer_node_id, since.seq, pushed->epoch, *began);
    co_await std::move(store_op);
  }
  if (t.last_sync_at) t.last_sync_at->set(unix_now());
  log::info("peer_sync", "[peer_sync] Sync complete with {}, db_version={}", t.peer_node_id, pushed->mark);
}

}  // namespace zembra::peer_sync
