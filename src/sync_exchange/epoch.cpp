/*
 * Keeps this database's sync epoch as the '__own_epoch__' row of sync_vector_clock, and what the
 * current run knows in a map in memory keyed by the pool's path. Epoch reads and renewals are
 * serialized by epoch_mu, the map by runs_mu; renew_epoch takes them one after the other, never
 * together. note_opened_clock replaces the run's whole entry, so it has to come before the run's
 * first note_answered, or that answer is forgotten.
 */
#include "sync_exchange/epoch.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "db/pending_restore.h"
#include "platform/log.h"
#include "util/random.h"

namespace zembra::tcp_sync {
namespace {

std::mutex epoch_mu;

struct Run {
  std::optional<std::int64_t> opened_clock;
  std::set<std::string> answered;  // peers
};
std::mutex runs_mu;
std::map<std::string, Run>& runs() {  // by database file
  static std::map<std::string, Run> m;
  return m;
}

// Folds eight random bytes into one number and keeps the low 53 bits, a range a double holds
// exactly. A draw of 0 becomes 1, so the result is always positive.
std::int64_t fresh_epoch() {
  std::uint64_t v = 0;
  for (std::uint8_t b : util::random_bytes(8)) v = (v << 8) | b;
  v &= (std::uint64_t{1} << 53) - 1;
  return v == 0 ? 1 : static_cast<std::int64_t>(v);
}

// Callers hold epoch_mu, so two first uses cannot each store a different epoch. The stored value
// is returned only with neither a restore mark nor `renew`.
Result<std::int64_t> write_epoch(const db::DbPool& pool, bool renew) {
  const auto marker = db::restored_marker_path(pool.path());
  std::error_code ec;
  const bool restored = std::filesystem::exists(marker, ec);
  if (!restored && !renew) {
    auto v = pool.query_value(
        "SELECT seq FROM sync_vector_clock WHERE table_name = '__own_epoch__' AND node_id = ''");
    if (!v) return std::unexpected(v.error());
    if (*v) return (*v)->as_int();
  }
  const std::int64_t epoch = fresh_epoch();
  auto r = pool.execute(
      "INSERT INTO sync_vector_clock (table_name, node_id, seq, updated_at) "
      "VALUES ('__own_epoch__', '', ?1, strftime('%s','now')) "
      "ON CONFLICT(table_name, node_id) DO UPDATE SET seq = excluded.seq, updated_at = excluded.updated_at",
      {epoch});
  if (!r) return std::unexpected(r.error());
  // The mark goes only after the new epoch is stored: if that write fails, it remains and the next
  // call tries again.
  if (restored) {
    std::filesystem::remove(marker, ec);
    log::info("tcp_sync", "[tcp_sync] This database was restored from a backup: its peers will offer it their "
                          "changes again");
  }
  return epoch;
}

}  // namespace

Result<std::int64_t> database_epoch(const db::DbPool& pool) {
  std::lock_guard lock(epoch_mu);
  return write_epoch(pool, false);
}

Result<std::int64_t> renew_epoch(const db::DbPool& pool) {
  {
    // The clock at the open says nothing of the new epoch: what this run sends from now on is above it.
    std::lock_guard lock(runs_mu);
    // Only the clock is dropped; the peers that have answered stay listed.
    if (auto it = runs().find(pool.path()); it != runs().end()) it->second.opened_clock.reset();
  }
  std::lock_guard lock(epoch_mu);
  return write_epoch(pool, true);
}

void note_opened_clock(const db::DbPool& pool) {
  auto v = pool.query_value("SELECT crsql_db_version()");
  if (!v || !*v) {
    std::lock_guard lock(runs_mu);
    // An empty entry replaces any earlier one, so a stale clock is not taken for this open's.
    runs()[pool.path()] = Run{};
    log::warn("tcp_sync", "[tcp_sync] The replication clock could not be read at the open: {}",
              v ? "no value" : v.error().message);
    return;
  }
  std::lock_guard lock(runs_mu);
  runs()[pool.path()] = Run{(*v)->as_int(), {}};
}

std::optional<std::int64_t> opened_clock(const db::DbPool& pool) {
  std::lock_guard lock(runs_mu);
  auto it = runs().find(pool.path());
  return it == runs().end() ? std::nullopt : it->second.opened_clock;
}

bool answered_this_run(const db::DbPool& pool, const std::string& peer) {
  std::lock_guard lock(runs_mu);
  auto it = runs().find(pool.path());
  return it != runs().end() && it->second.answered.contains(peer);
}

void note_answered(const db::DbPool& pool, const std::string& peer) {
  std::lock_guard lock(runs_mu);
  // Creates an entry without a clock when no open was noted.
  runs()[pool.path()].answered.insert(peer);
}

}  // namespace zembra::tcp_sync
