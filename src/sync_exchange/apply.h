#pragma once
// Merging a received change set into this database through the replication extension's change table.
//
//   auto tally = co_await tcp_sync::apply_change_set(pool, rt, changes, payload.node_id, "10.0.0.7:51234");
//   if (tally) reply(tally->applied);
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/pool.h"
#include "platform/runtime.h"
#include "records/replication.h"
#include "util/result.h"

namespace zembra::crsql {

// The nine values of one received change row, taken leniently: a missing key or a value of another
// type gives the default ("" / empty blob / NULL / 0); integers outside the signed 64-bit range, numbers
// with a fraction and numeric strings give 0; "pk" and "site_id" are hex decoded as a whole (an odd
// length or any other character: an empty blob).
struct ChangeRow {
  std::string table{};
  db::Blob pk{};
  std::string cid{};
  db::Value val{};
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  db::Blob site_id{};
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};
ChangeRow change_row(const nlohmann::json& change);

// How much of a change set one transaction takes: at most `max_changes` changes or `max_time` (and never
// more than a tenth of the pool's busy time-out), whichever ends first, and never part of a row: the
// changes of one row that follow one another go in one transaction. Between two transactions the apply
// pauses for `pause`, so that other writers waiting for the lock get it.
struct ApplyLimits {
  std::size_t max_changes = 2000;
  std::chrono::milliseconds max_time{100};
  std::chrono::milliseconds pause{25};
};

// A peer's db_version may lead the highest it sent before (or this database's clock, when that is higher)
// by at most this much; a change further ahead is refused.
inline constexpr std::int64_t kMaxVersionStep = std::int64_t{1} << 32;

// What became of a change set.
struct ApplyTally {
  std::uint64_t applied = 0;   // changes merged
  std::uint64_t parked = 0;    // changes taken but waiting for their parent row (not merged yet)
  std::uint64_t refused = 0;   // changes refused (each rolled back alone)
  std::int64_t highest = 0;    // the highest db_version among the changes taken
  std::map<std::string, std::uint64_t> reasons;  // "table.cid: why" -> how many (the first few kinds)
  std::uint64_t other_reasons = 0;               // refusals of kinds beyond those
  // "docs.title: why (3); ..." for a log line.
  std::string summary() const;
};

// One transaction over changes[from, ...) within `limits`, each change under a savepoint of its own (one
// the database refuses is rolled back alone and tallied); a change whose db_version is above
// `version_limit` is refused. Returns the index after the last change taken; an error when the transaction
// could not begin or commit (then nothing of it stays, and the tally of this batch is not to be trusted).
Result<std::size_t> apply_batch(const db::DbPool& pool, const std::vector<nlohmann::json>& changes,
                                std::size_t from, std::int64_t version_limit, const ApplyLimits& limits,
                                ApplyTally& tally);

}  // namespace zembra::crsql

namespace zembra::tcp_sync {

// The highest db_version taken from `sender` so far (0 when none is recorded), and its update.
std::int64_t received_version(const db::DbPool& pool, const std::string& sender);
Result<void> record_received_version(const db::DbPool& pool, const std::string& sender, std::int64_t version);

// Notes the epoch of `sender`'s database that its channel stated. Another epoch than the one known for it
// means another database (restored, or put back from a copy): what was taken from it and what it was
// sent count for nothing any more, so it is offered everything again. True when the epoch changed.
Result<bool> note_sender_epoch(const db::DbPool& pool, const std::string& sender, std::int64_t epoch);

// After a change set from `sender` applied: a column of a row that one of its changes carried has a version
// that fit, so a note that a newer one was too large to send is cleared; then the rows the sender named
// as passed over are noted (table sync_passed_over, this device's own), each with the sender and the size.
Result<void> note_passed_over(const db::DbPool& pool, const std::string& sender,
                              const std::vector<nlohmann::json>& changes,
                              const std::vector<records::PassedOver>& passed_over);

// Applies a change set that `sender` (its node id) sent from `peer` (its address): in transactions bounded
// by `limits`, the work on `rt`'s blocking pool and the pauses on its timers; refused changes are summed
// up in one warn line naming the sender and its address. Comes back once the last transaction has
// committed; an error when one could not (the transactions before it stay).
asio::awaitable<Result<crsql::ApplyTally>> apply_change_set(db::DbPool pool, platform::Runtime& rt,
                                                            std::shared_ptr<const std::vector<nlohmann::json>> changes,
                                                            std::string sender, std::string peer,
                                                            crsql::ApplyLimits limits = {});

}  // namespace zembra::tcp_sync
