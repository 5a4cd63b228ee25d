/*
 * Merges change rows that a peer sent as JSON into the local database by inserting them into
 * crsql_changes, in short write transactions where a change that reaches the database runs under
 * its own savepoint. apply_change_set drives this on the blocking pool: it fixes a db_version
 * ceiling, calls apply_batch until the index reaches the end of the set, then records the highest
 * version taken. Marks about a peer live in sync_vector_clock, told apart by table_name.
 * note_sender_epoch belongs before the apply, because it can delete the mark the ceiling is built
 * on; note_passed_over belongs after it.
 */
#include "sync_exchange/apply.h"

#include <algorithm>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "crsql/extension.h"
#include "db/change_value.h"
#include "platform/log.h"
#include "util/hex.h"

namespace zembra::crsql {
namespace {

std::string text_of(const nlohmann::json& change, const char* key) {
  auto it = change.find(key);
  return it != change.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// nlohmann counts unsigned numbers as integers too, so the two kinds are split by hand: -5 takes
// the signed branch, 5 parsed from text the unsigned one. 2^63 does not fit the result and gives
// 0, as does 1.5, which is neither kind.
std::int64_t integer_of(const nlohmann::json& change, const char* key) {
  auto it = change.find(key);
  if (it == change.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

db::Blob blob_of(const nlohmann::json& change, const char* key) {
  auto bytes = util::from_hex(text_of(change, key));
  return bytes ? std::move(*bytes) : db::Blob{};
}

// The order of the placeholders is the order of the bind_all list in apply_batch; change both
// together. The column names are quoted because "table" is an SQL keyword.
constexpr const char* kInsert =
    "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", "
    "\"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

ChangeRow change_row(const nlohmann::json& change) {
  ChangeRow row;
  if (!change.is_object()) return row;
  row.table = text_of(change, "table");
  row.pk = blob_of(change, "pk");
  row.cid = text_of(change, "cid");
  // Without a "val" key the field keeps its default, SQL NULL.
  if (auto it = change.find("val"); it != change.end()) row.val = db::change_value_to_sql(*it);
  row.col_version = integer_of(change, "col_version");
  row.db_version = integer_of(change, "db_version");
  row.site_id = blob_of(change, "site_id");
  row.cl = integer_of(change, "cl");
  row.seq = integer_of(change, "seq");
  return row;
}

// Joins the kinds in the map's key order, for example "docs.title: why (3); 2 more of other
// kinds". The last part can lead with its separator because other_reasons grows only once
// `reasons` is full.
std::string ApplyTally::summary() const {
  std::string out;
  for (const auto& [reason, n] : reasons) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ({})", reason, n);
  }
  if (other_reasons > 0) out += fmt::format("; {} more of other kinds", other_reasons);
  return out;
}

Result<std::size_t> apply_batch(const db::DbPool& pool, const std::vector<nlohmann::json>& changes,
                                std::size_t from, std::int64_t version_limit, const ApplyLimits& limits,
                                ApplyTally& total) {
  ApplyTally tally;  // of this transaction: added to `total` once it has committed
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  // The clock starts after the immediate begin has obtained the write lock, so time spent waiting
  // for other writers does not use up the batch's share.
  const auto started = std::chrono::steady_clock::now();
  // With max_time at 100 ms, a busy time-out of 500 ms cuts the batch to 50 ms, while one of 5000
  // ms leaves it at 100. Other writers thus wait well below their own time-out.
  const auto max_time = std::min<std::chrono::milliseconds>(limits.max_time, pool.busy_timeout() / 10);
  auto insert = (*conn)->prepare(kInsert);
  auto savepoint = (*conn)->prepare("SAVEPOINT apply_change");
  auto release = (*conn)->prepare("RELEASE apply_change");
  auto rollback = (*conn)->prepare("ROLLBACK TO apply_change");
  if (!insert) return std::unexpected(insert.error());
  if (!savepoint) return std::unexpected(savepoint.error());
  if (!release) return std::unexpected(release.error());
  if (!rollback) return std::unexpected(rollback.error());
  // The reset follows failure as well as success, so the same prepared statement can run again for
  // the next change.
  auto run = [](db::Statement& st) {
    auto r = st.run();
    st.reset();
    return r;
  };
  std::string last_table;
  db::Blob last_pk;
  std::size_t i = from;
  for (; i < changes.size(); ++i) {
    ChangeRow row = change_row(changes[i]);
    const bool same_row = i > from && row.table == last_table && row.pk == last_pk;
    // Limits are tested only where a new row begins: if changes 2000 and 2001 belong to one row,
    // the batch runs past 2000 to finish it. Because i > from is required, at least one change is
    // taken per call, and the caller's loop always moves forward.
    if (!same_row && i > from &&
        (i - from >= limits.max_changes || std::chrono::steady_clock::now() - started >= max_time))
      break;
    Result<void> r;
    bool parked = false;
    // A version above the ceiling is refused before any savepoint is opened, so there is nothing
    // to roll back; the error goes straight to the tally below.
    if (row.db_version > version_limit) {
      r = fail(fmt::format("db_version more than {} ahead of what this peer sent before", kMaxVersionStep));
    } else {
      r = run(*savepoint);
    }
    if (r && row.db_version <= version_limit) {
      r = insert->bind_all({row.table, row.pk, row.cid, row.val, row.col_version, row.db_version, row.site_id,
                            row.cl, row.seq});
      if (r) r = insert->run();
      insert->reset();
      // The rowid left by the insert carries the extension's answer: kParked means the change was
      // taken but waits for its parent row. It has to be read before another insert replaces it.
      if (r && sqlite3_last_insert_rowid((*conn)->handle()) == crsql::kParked) parked = true;
      if (r) {
        r = run(*release);
      } else {
        // A database that cannot take writes (disk full, read-only, failing storage) refuses no single
        // change: the whole set fails, so that the sender hears it and keeps its mark.
        const int code = sqlite3_errcode((*conn)->handle()) & 0xff;
        // The mask strips SQLite's extended codes to the primary one: 778 (SQLITE_IOERR_WRITE) &
        // 0xff is 10, SQLITE_IOERR. The code is read before the rollback runs, since that call
        // would overwrite it. For other errors both statements below are needed: ROLLBACK TO
        // undoes the change but leaves the savepoint open, and RELEASE closes it.
        if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_READONLY || code == SQLITE_NOMEM ||
            code == SQLITE_CANTOPEN)
          return std::unexpected(r.error());
        (void)run(*rollback);
        (void)run(*release);
      }
    }
    if (r) {
      ++(parked ? tally.parked : tally.applied);
      // Parked changes raise the mark too, as they are already held here; refused ones do not.
      tally.highest = std::max(tally.highest, row.db_version);
    } else {
      ++tally.refused;
      std::string reason = fmt::format("{}.{}: {}", row.table, row.cid, r.error().message);
      // Shortening comes before the lookup, so long messages that agree in their first 300 bytes
      // count as one kind.
      if (reason.size() > 300) reason = reason.substr(0, 300) + "…";
      // The map holds five kinds at most. A sixth kind only adds to other_reasons, while repeats
      // of the first five still raise their own counts.
      if (auto it = tally.reasons.find(reason); it != tally.reasons.end()) ++it->second;
      else if (tally.reasons.size() < 5) tally.reasons.emplace(std::move(reason), 1);
      else ++tally.other_reasons;
    }
    // Moved out last, because the reason text above still reads row.table. A refused change also
    // becomes the "last" row, so the rest of its row stays in this batch.
    last_table = std::move(row.table);
    last_pk = std::move(row.pk);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  total.applied += tally.applied;
  total.parked += tally.parked;
  total.refused += tally.refused;
  total.highest = std::max(total.highest, tally.highest);
  total.other_reasons += tally.other_reasons;
  // The cap of five holds for the whole set too: when `total` is full, a new kind seen 7 times in
  // this batch adds 7 to other_reasons.
  for (auto& [reason, n] : tally.reasons) {
    if (auto it = total.reasons.find(reason); it != total.reasons.end()) it->second += n;
    else if (total.reasons.size() < 5) total.reasons.emplace(reason, n);
    else total.other_reasons += n;
  }
  // Equal to changes.size() once the set is finished; otherwise the index where the next batch
  // starts.
  return i;
}

}  // namespace zembra::crsql

namespace zembra::tcp_sync {

// A failed read gives 0, just like a sender with no record.
std::int64_t received_version(const db::DbPool& pool, const std::string& sender) {
  auto v = pool.query_value(
      "SELECT seq FROM sync_vector_clock WHERE table_name = '__received__' AND node_id = ?1", {sender});
  return v && *v ? (*v)->as_int() : 0;
}

// The mark never moves back: with 900 stored, recording 850 keeps 900 and refreshes updated_at
// alone.
Result<void> record_received_version(const db::DbPool& pool, const std::string& sender, std::int64_t version) {
  auto r = pool.execute(
      "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
      "VALUES ('__received__', ?1, ?2, strftime('%s','now')) "
      "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = max(sync_vector_clock.seq, excluded.seq), "
      "updated_at = excluded.updated_at",
      {sender, version});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Read and write share one immediate transaction, so no other writer can change the epoch in
// between. A sender seen for the first time has its epoch stored but returns false and keeps its
// marks.
Result<bool> note_sender_epoch(const db::DbPool& pool, const std::string& sender, std::int64_t epoch) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  auto known = (*conn)->query_value(
      "SELECT seq FROM sync_vector_clock WHERE table_name = '__epoch__' AND node_id = ?1", {sender});
  if (!known) return std::unexpected(known.error());
  if (*known && (*known)->as_int() == epoch) return false;
  const bool changed = known->has_value();
  if (changed) {
    // The received mark has to be deleted, not lowered, because record_received_version keeps the
    // larger value and a high mark from the old database would survive.
    auto r = (*conn)->execute(
        "DELETE FROM sync_vector_clock WHERE table_name IN ('__received__', '__db_version__') AND node_id = ?1",
        {sender});
    if (!r) return std::unexpected(r.error());
  }
  // Plain replacement, without max(): epochs are random, so a new one may well be the smaller
  // number.
  auto r = (*conn)->execute(
      "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
      "VALUES ('__epoch__', ?1, ?2, strftime('%s','now')) "
      "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = excluded.seq, updated_at = excluded.updated_at",
      {sender, epoch});
  if (!r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  if (changed)
    log::info("tcp_sync", "[tcp_sync] {} speaks from another database (epoch {}, was {}): it will be offered "
                          "everything again", sender, epoch, (*known)->as_int());
  return changed;
}

Result<void> note_passed_over(const db::DbPool& pool, const std::string& sender,
                              const std::vector<nlohmann::json>& changes,
                              const std::vector<records::PassedOver>& passed_over) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // (A database without the program's schema, as in some tests, keeps no such notes.)
  auto kept = (*conn)->query_value("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'sync_passed_over'");
  if (!kept) return std::unexpected(kept.error());
  if (!*kept || (*kept)->as_int() == 0) return {};
  // Lets the case with no notes stored and none arriving return without taking the write lock or
  // walking the changes.
  auto any = (*conn)->query_value("SELECT EXISTS (SELECT 1 FROM sync_passed_over)");
  if (!any) return std::unexpected(any.error());
  const bool noted = *any && (*any)->as_int() != 0;
  if (!noted && passed_over.empty()) return {};
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  // Clearing precedes noting, so a column that appears both in `changes` and in `passed_over` ends
  // up noted.
  if (noted) {
    auto clear = (*conn)->prepare("DELETE FROM sync_passed_over WHERE table_name = ?1 AND pk = ?2 AND cid = ?3");
    if (!clear) return std::unexpected(clear.error());
    for (const auto& change : changes) {
      const crsql::ChangeRow row = crsql::change_row(change);
      auto r = clear->bind_all({row.table, row.pk, row.cid});
      if (r) r = clear->run();
      clear->reset();
      if (!r) return std::unexpected(r.error());
    }
  }
  for (const auto& p : passed_over) {
    auto pk = util::from_hex(p.pk);
    if (!pk || p.table.empty()) continue;  // names nothing here
    // One note exists per table, pk and cid; a later one replaces the sender and size. The size is
    // clamped because SQLite integers are signed 64-bit.
    auto r = (*conn)->execute(
        "INSERT INTO sync_passed_over (table_name, pk, cid, sender_node_id, bytes) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (table_name, pk, cid) DO UPDATE SET sender_node_id = excluded.sender_node_id, "
        "bytes = excluded.bytes, noted_at = excluded.noted_at",
        {p.table, db::Blob(std::move(*pk)), p.cid, sender, static_cast<std::int64_t>(std::min<std::uint64_t>(p.bytes, INT64_MAX))});
    if (!r) return std::unexpected(r.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  if (!passed_over.empty())
    log::info("tcp_sync", "[tcp_sync] {} could not send {} change(s) too large for a frame: the earlier versions "
                          "stay here, noted as such", sender, passed_over.size());
  return {};
}

namespace {

// The highest db_version `sender` may send now: its step past what it sent before, or past this
// database's clock when that is higher.
std::int64_t version_limit(const db::DbPool& pool, const std::string& sender) {
  // With 500 received and a local clock of 900, the ceiling is 900 + 2^32 = 4294968196. If the
  // clock cannot be read, the received mark alone is the base.
  std::int64_t base = received_version(pool, sender);
  if (auto clock = pool.query_value("SELECT crsql_db_version()"); clock && *clock)
    base = std::max(base, (*clock)->as_int());
  // Compared by subtraction, since adding first could overflow a signed integer; near the top the
  // limit stays at the maximum.
  return base > std::numeric_limits<std::int64_t>::max() - crsql::kMaxVersionStep
             ? std::numeric_limits<std::int64_t>::max()
             : base + crsql::kMaxVersionStep;
}

}  // namespace

asio::awaitable<Result<crsql::ApplyTally>> apply_change_set(db::DbPool pool, platform::Runtime& rt,
                                                            std::shared_ptr<const std::vector<nlohmann::json>> changes,
                                                            std::string sender, std::string peer,
                                                            crsql::ApplyLimits limits) {
  // (Every operation is built before its co_await: g++ 12 destroys temporaries of a co_await expression
  // twice.)
  auto limit_job = [pool, sender] { return version_limit(pool, sender); };
  auto limit_op = rt.run_blocking(std::move(limit_job));
  // Taken once for the whole set, so versions merged by an early batch cannot raise the ceiling
  // for later ones.
  const std::int64_t limit = co_await std::move(limit_op);
  // Shared with the jobs on the blocking pool. Batches run one at a time while this coroutine
  // waits, so the tally needs no lock.
  auto tally = std::make_shared<crsql::ApplyTally>();
  auto ex = co_await asio::this_coro::executor;
  Result<void> outcome;
  for (std::size_t from = 0; from < changes->size();) {
    if (from > 0) {
      asio::steady_timer pause(ex, limits.pause);
      // as_tuple hands back a timer error as a value instead of throwing it, and the result is
      // dropped.
      auto wait_op = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)co_await std::move(wait_op);
    }
    auto batch_job = [pool, changes, from, limit, limits, tally] {
      return crsql::apply_batch(pool, *changes, from, limit, limits, *tally);
    };
    auto batch_op = rt.run_blocking(std::move(batch_job));
    auto next = co_await std::move(batch_op);
    if (!next) {
      outcome = std::unexpected(next.error());
      break;
    }
    from = *next;
  }
  if (tally->refused > 0)
    log::warn("tcp_sync", "[tcp_sync] Refused {} of {} changes from {} ({}): {}", tally->refused, changes->size(),
              sender, peer, tally->summary());
  // Done even after a failed batch, since the tally then holds what earlier batches committed. The
  // error itself is returned afterwards.
  if (tally->highest > 0) {
    auto record_job = [pool, sender, highest = tally->highest] {
      return record_received_version(pool, sender, highest);
    };
    auto record_op = rt.run_blocking(std::move(record_job));
    if (auto r = co_await std::move(record_op); !r)
      log::debug("tcp_sync", "[tcp_sync] What {} sent could not be recorded: {}", sender, r.error().message);
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  log::debug("crsql", "[crsql] apply_changes: {}/{} rows applied, {} waiting for their parent row", tally->applied,
             changes->size(), tally->parked);
  co_return *tally;
}

}  // namespace zembra::tcp_sync
