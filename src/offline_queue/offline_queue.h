#pragma once
// The offline queue: write operations kept in the table offline_queue (oldest first, at most 500 rows)
// while the organisation's master cannot be reached, and their replay to the master over HTTP through the
// device channel, one row at a time in queue order.
//
//   auto r = offline_queue::enqueue(pool, "config_write", R"({"k":"v"})");   // {evicted, depth}
//   auto s = offline_queue::status(pool);                                       // {depth, cap, oldest_entry}
//   auto report = offline_queue::flush_queue(pool, "http://10.0.0.5:3002", access);   // blocking
//   auto report = co_await offline_queue::flush_queue_async(pool, url, access);       // on a thread of its own
//
// The queue goes only to a master of the organisation: the URL's host must be the address of a known peer
// (whoever gave the URL), and the master must prove the organisation's key in the channel's handshake;
// otherwise nothing is sent and no row changes. One replay waits at most a few seconds, the whole flush
// has a deadline (rows left wait for the next flush), and only the reply's head is read, up to a cap.
//
// Flushes are serialised across the process: a flush waits for one that runs and then reads the queue
// afresh, so overlapping flushes (the command's, the heartbeat's, the discovery's) never replay a row twice
// nor raise its retry count twice. Database failures come back as the database's own message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "db/pool.h"
#include "network/channel/channel.h"
#include "network/heartbeat.h"
#include "network/queue_flush.h"
#include "platform/http.h"
#include "records/record.h"
#include "records/replication.h"
#include "util/result.h"

namespace zembra::offline_queue {

enum class OfflineOpType { VaultIndex, ConfigWrite, OverlayChange, ChatWrite };

// Exact, case-sensitive match of "vault_index", "config_write", "overlay_change", "chat_write".
std::optional<OfflineOpType> parse_op_type(std::string_view text);
std::string_view op_type_text(OfflineOpType type);

inline constexpr std::int64_t kQueueCap = 500;
inline constexpr std::int64_t kDiscardThreshold = 3;  // rows at this retry count are dropped unsent
inline constexpr std::chrono::milliseconds kReplayTimeout{3'000};   // one replay, connect to reply
inline constexpr std::chrono::milliseconds kFlushDeadline{20'000};  // the whole flush
inline constexpr std::string_view kNoMasterKnown =
    "NO_MASTER_KNOWN: no master node discovered via mDNS and no URL supplied";
inline constexpr std::string_view kNotAPeer = "NOT_A_PEER: the master URL does not name a known peer of this organisation";

struct OfflineEnqueueResult {
  bool evicted = false;
  std::int64_t depth = 0;
  bool operator==(const OfflineEnqueueResult&) const = default;
};
constexpr auto record_description(std::type_identity<OfflineEnqueueResult>) {
  using namespace records;
  return record<OfflineEnqueueResult>("OfflineEnqueueResult", field("evicted", &OfflineEnqueueResult::evicted),
                                      field("depth", &OfflineEnqueueResult::depth));
}

struct OfflineQueueStatus {
  std::int64_t depth = 0;
  std::int64_t cap = kQueueCap;
  std::optional<std::string> oldest_entry;  // created_at of the lowest id
  bool operator==(const OfflineQueueStatus&) const = default;
};
constexpr auto record_description(std::type_identity<OfflineQueueStatus>) {
  using namespace records;
  return record<OfflineQueueStatus>("OfflineQueueStatus", field("depth", &OfflineQueueStatus::depth),
                                    field("cap", &OfflineQueueStatus::cap),
                                    field("oldest_entry", &OfflineQueueStatus::oldest_entry));
}

struct OfflineFlushReport {
  std::uint32_t replayed = 0;
  std::uint32_t failed = 0;
  std::uint32_t discarded = 0;
  bool operator==(const OfflineFlushReport&) const = default;
};
constexpr auto record_description(std::type_identity<OfflineFlushReport>) {
  using namespace records;
  return record<OfflineFlushReport>("OfflineFlushReport", field("replayed", &OfflineFlushReport::replayed),
                                    field("failed", &OfflineFlushReport::failed),
                                    field("discarded", &OfflineFlushReport::discarded));
}

// Queues one operation. An unknown type fails with "Unknown op_type: {}" and writes nothing. The count,
// the eviction of the oldest row at the cap and the insert run in one transaction, so enqueues at the same
// time never pass the cap. `depth` is min(count before, 499) + 1.
Result<OfflineEnqueueResult> enqueue(const db::DbPool& pool, std::string_view op_type, std::string_view operation);

// The depth, the cap and the created_at of the oldest row (nothing when empty).
Result<OfflineQueueStatus> status(const db::DbPool& pool);

// The replay endpoint: the master URL without any trailing "/", then "/api/v1/sync/replay".
std::string replay_url(std::string_view master_url);
// The replay body: {"created_at","id","op_type","operation"} in that order, `operation` as a JSON string.
std::string replay_body(const records::OfflineOperation& op);

// How a master of the organisation is reached: the channel's credentials, and whether an address is the
// host address of a known peer (not this node).
struct MasterAccess {
  std::function<network::channel::Credentials()> credentials;
  std::function<bool(const std::string& address)> is_peer;
};

struct FlushOptions {
  std::chrono::milliseconds request_timeout = kReplayTimeout;  // whole request, per row
  std::chrono::milliseconds deadline = kFlushDeadline;         // the whole flush
  const platform::http::CancelToken* cancel = nullptr;          // no further row once cancelled
};

// One flush, blocking: a master URL whose host is no known peer fails with kNotAPeer before anything is
// read. Then waits for a flush that runs, reads every row once in id order; rows at the discard threshold
// are deleted unsent (warn line), the others are POSTed; a 2xx deletes the row, anything else raises its
// retry count: only the master's own refusal counts against a row. A master that cannot be reached, does
// not prove the organisation's key or gives no reply ends the flush with an error, that row and the rest
// unchanged (no retry counted); at the deadline the remaining rows are left for the next flush. Logs "Flush complete" and
// returns the counts; a failed statement ends it with the database's message.
Result<OfflineFlushReport> flush_queue(const db::DbPool& pool, std::string_view master_url, const MasterAccess& access,
                                       const FlushOptions& options = {});
// The same, but nothing when a flush is running now (that one replays the queue).
std::optional<Result<OfflineFlushReport>> flush_queue_unless_running(const db::DbPool& pool,
                                                                     std::string_view master_url,
                                                                     const MasterAccess& access,
                                                                     const FlushOptions& options = {});

// flush_queue on a thread of its own, awaited (never on the blocking pool: a replay waits on the master).
// With `unless_running`, nothing when a flush is running. Abandoning the await cancels the request in
// progress.
asio::awaitable<std::optional<Result<OfflineFlushReport>>> flush_queue_async(db::DbPool pool, std::string master_url,
                                                                             MasterAccess access,
                                                                             bool unless_running = false,
                                                                             std::chrono::milliseconds request_timeout =
                                                                                 kReplayTimeout);

// The flush as the master heartbeat takes it (waits for a running flush), and as the discovery flush takes
// it (nothing when a flush is running).
network::FlushQueue heartbeat_flush(db::DbPool pool, MasterAccess access);
network::DiscoveryFlush discovery_flush(db::DbPool pool, MasterAccess access);

// The master URL of the flush command: `given` when present and not empty, else the one discovery knows,
// else kNoMasterKnown.
Result<std::string> choose_master_url(const std::optional<std::string>& given,
                                      const std::function<std::optional<std::string>()>& discovered);

}  // namespace zembra::offline_queue
