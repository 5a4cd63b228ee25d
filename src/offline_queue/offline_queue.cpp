/*
 * Stores write operations in a database table and later replays them to a master over HTTP, one
 * request per row. Enqueue validates the type and inserts under the write lock, evicting the
 * oldest row when the table is full. A flush first matches the URL's host to a known peer, then
 * takes a process-wide mutex, reads the queue once and deletes or updates each row by the master's
 * reply. The async form runs the blocking flush on its own thread, and the heartbeat and discovery
 * adapters wrap it and convert its report.
 */
#include "offline_queue/offline_queue.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "network/channel/http.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/row.h"

namespace zembra::offline_queue {
namespace {

// Both lookups below read this table, so a new op type needs an entry here as well as in the enum.
// The first entry doubles as the fallback of op_type_text.
constexpr std::array<std::pair<OfflineOpType, std::string_view>, 4> kOpTypes{{
    {OfflineOpType::VaultIndex, "vault_index"},
    {OfflineOpType::ConfigWrite, "config_write"},
    {OfflineOpType::OverlayChange, "overlay_change"},
    {OfflineOpType::ChatWrite, "chat_write"},
}};

// One flush at a time in the process.
std::mutex& flush_mutex() {
  // Created on first use and shared by both blocking flush functions. It is not recursive, so
  // nothing called from flush_locked may start another flush on the same thread.
  static std::mutex mu;
  return mu;
}

Result<std::vector<records::OfflineOperation>> read_queue(const db::DbPool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The id order is the replay order, and it makes the oldest operation reach the master first.
  // The rows are read into memory before any request goes out.
  auto stmt = (*conn)->prepare(
      "SELECT id, op_type, operation, created_at, retry_count FROM offline_queue ORDER BY id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  return records::read_rows<records::OfflineOperation>(stmt->handle());
}

// The master named by the URL, when its host is a known peer.
Result<network::channel::BaseUrl> peer_master(std::string_view master_url, const MasterAccess& access) {
  auto base = network::channel::parse_base_url(master_url);
  // A malformed URL, an unknown host and a missing callback all give the same error. The tests run
  // left to right, so is_peer is called only when set, and success also promises the callers that
  // access.credentials can be called.
  if (!base || !access.is_peer || !access.is_peer(base->host) || !access.credentials) return fail(std::string(kNotAPeer));
  return *base;
}

// The flush itself; the caller holds the flush lock.
Result<OfflineFlushReport> flush_locked(const db::DbPool& pool, const network::channel::BaseUrl& master,
                                        const network::channel::Credentials& credentials, const FlushOptions& options) {
  // The clock starts once the flush lock is held, so time spent waiting for another flush does not
  // use up this one's deadline, while reading the queue does.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // 1. One snapshot, read now: rows queued from here on wait for the next flush.
  auto rows = read_queue(pool);
  if (!rows) return std::unexpected(rows.error());
  OfflineFlushReport report;
  // Rows skipped because of the deadline or a cancel; they appear in the log line below but not in
  // the report.
  std::size_t left = 0;
  // 3. One row at a time, in id order.
  for (const records::OfflineOperation& op : *rows) {
    // Tested before the deadline, so worn-out rows are removed even when no time is left to send.
    // A row refused in three flushes goes 0, 1, 2, 3 and is deleted unsent by the fourth.
    if (op.retry_count >= kDiscardThreshold) {
      if (auto r = pool.execute("DELETE FROM offline_queue WHERE id = ?1", {op.id}); !r) return std::unexpected(r.error());
      ++report.discarded;
      log::warn("offline_queue", "[offline_queue] Discarding entry {} (op_type={}, retries={})", op.id, op.op_type,
                op.retry_count);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (options.cancel != nullptr && options.cancel->cancelled())) {
      // Continues instead of breaking, so that the remaining rows are counted and those at the
      // discard threshold are still deleted.
      ++left;
      continue;
    }
    network::channel::HttpRequest req;
    req.method = "POST";
    req.path = "/api/v1/sync/replay";
    req.content_type = "application/json";
    req.body = replay_body(op);
    // The request gets its own timeout or the rest of the flush, whichever is shorter. The cast
    // drops fractions, so the added millisecond keeps the limit above zero: with 0.4 ms left it is
    // 1 ms, with 10 s left and the default timeout it is 3000 ms.
    req.deadline = std::min(options.request_timeout,
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    auto reply = network::channel::http_request_blocking(credentials, master, req);
    // Only the master's own answer counts against a row: a reply comes only over a channel in which the
    // master proved the key. No reply (refused, unreachable, no proof of the key, silent) is no attempt at
    // all: the flush ends there and every row stays as it was.
    if (!reply && std::chrono::steady_clock::now() >= deadline) {
      ++left;  // cut short by the flush's own deadline: left as it was, like the rows after it
      continue;
    }
    // Reached only while the flush still has time, since a request cut off by the flush's deadline
    // was handled above and is not blamed on the master.
    if (!reply && network::channel::is_handshake_failure(reply.error()))
      return fail(fmt::format("master {} did not prove the organisation key: {}", master.host, reply.error().message));
    // Rows already handled in this flush keep their deletion or raised count; the error replaces
    // the report, so their counts are not returned.
    if (!reply)
      return fail(fmt::format("master {} not reached, nothing replayed: {}", master.host, reply.error().message));
    if (reply->ok()) {
      // Deleted only after the 2xx, so an interruption before this point leaves the operation
      // queued instead of losing it.
      if (auto r = pool.execute("DELETE FROM offline_queue WHERE id = ?1", {op.id}); !r) return std::unexpected(r.error());
      ++report.replayed;
    } else {
      // Any status outside 2xx lands here, and the loop goes on with the next row. The increment
      // is done in SQL on the stored value, not on the snapshot's copy.
      if (auto r = pool.execute("UPDATE offline_queue SET retry_count = retry_count + 1 WHERE id = ?1", {op.id}); !r)
        return std::unexpected(r.error());
      ++report.failed;
    }
  }
  if (left > 0)
    log::warn("offline_queue", "[offline_queue] Flush stopped at its deadline — {} entries left for the next flush", left);
  log::info("offline_queue", "[offline_queue] Flush complete — replayed={}, failed={}, discarded={}", report.replayed,
            report.failed, report.discarded);
  return report;
}

}  // namespace

std::optional<OfflineOpType> parse_op_type(std::string_view text) {
  for (const auto& [type, name] : kOpTypes)
    if (name == text) return type;
  return std::nullopt;
}

// A value outside the enum yields "vault_index", the first entry, instead of failing.
std::string_view op_type_text(OfflineOpType type) {
  for (const auto& [t, name] : kOpTypes)
    if (t == type) return name;
  return kOpTypes[0].second;
}

Result<OfflineEnqueueResult> enqueue(const db::DbPool& pool, std::string_view op_type, std::string_view operation) {
  const auto type = parse_op_type(op_type);
  // Checked before a connection is taken, so a wrong type costs no database access.
  if (!type) return fail(fmt::format("Unknown op_type: {}", op_type));
  // Declared before the transaction, so the transaction is destroyed first, while its connection
  // is still held.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Count, evict and insert under the write lock: two enqueues at once cannot both see 499 rows.
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  auto count = (*conn)->query_value("SELECT COUNT(*) FROM offline_queue");
  if (!count) return std::unexpected(count.error());
  const std::int64_t depth = *count ? (*count)->as_int() : 0;
  OfflineEnqueueResult result;
  // True from 500 rows on. At 499 nothing is evicted and the new depth is 500; at 500 the lowest
  // id goes, and min(500, 499) + 1 gives 500 again.
  if (depth > kQueueCap - 1) {
    auto evicted = (*conn)->execute("DELETE FROM offline_queue WHERE id = (SELECT MIN(id) FROM offline_queue)");
    if (!evicted) return std::unexpected(evicted.error());
    result.evicted = true;
  }
  auto inserted = (*conn)->execute("INSERT INTO offline_queue (op_type, operation) VALUES (?1, ?2)",
                                   {std::string(op_type_text(*type)), std::string(operation)});
  if (!inserted) return std::unexpected(inserted.error());
  // The result is returned only after a successful commit, so the caller never hears of an
  // eviction or a depth that was not stored.
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  result.depth = std::min(depth, kQueueCap - 1) + 1;
  return result;
}

Result<OfflineQueueStatus> status(const db::DbPool& pool) {
  auto count = pool.query_value("SELECT COUNT(*) FROM offline_queue");
  if (!count) return std::unexpected(count.error());
  auto oldest = pool.query_value("SELECT created_at FROM offline_queue ORDER BY id ASC LIMIT 1");
  if (!oldest) return std::unexpected(oldest.error());
  OfflineQueueStatus s;
  s.depth = *count ? (*count)->as_int() : 0;
  // An empty table yields no value here, which leaves oldest_entry unset instead of an empty
  // string.
  if (*oldest) s.oldest_entry = (*oldest)->as_text();
  return s;
}

std::string replay_url(std::string_view master_url) {
  while (master_url.ends_with('/')) master_url.remove_suffix(1);
  return fmt::format("{}/api/v1/sync/replay", master_url);
}

std::string replay_body(const records::OfflineOperation& op) {
  // This JSON object type sorts its keys, so the order in the body comes from the names and not
  // from these assignments.
  nlohmann::json body = nlohmann::json::object();
  body["created_at"] = op.created_at;
  body["id"] = op.id;
  body["op_type"] = op.op_type;
  body["operation"] = op.operation;
  // Compact output. Invalid UTF-8 in a stored operation is replaced instead of throwing, so one
  // bad row cannot end the flush with an exception.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<OfflineFlushReport> flush_queue(const db::DbPool& pool, std::string_view master_url, const MasterAccess& access,
                                       const FlushOptions& options) {
  auto master = peer_master(master_url, access);
  if (!master) return std::unexpected(master.error());
  const auto credentials = access.credentials();
  // Taken after the peer check, so a wrong URL fails at once without waiting. It is held through
  // every request of the flush.
  std::lock_guard lock(flush_mutex());
  return flush_locked(pool, *master, credentials, options);
}

std::optional<Result<OfflineFlushReport>> flush_queue_unless_running(const db::DbPool& pool,
                                                                     std::string_view master_url,
                                                                     const MasterAccess& access,
                                                                     const FlushOptions& options) {
  auto master = peer_master(master_url, access);
  // An engaged optional carrying an error, which callers must tell apart from the empty one that
  // means another flush holds the lock.
  if (!master) return Result<OfflineFlushReport>(std::unexpected(master.error()));
  const auto credentials = access.credentials();
  std::unique_lock lock(flush_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return flush_locked(pool, *master, credentials, options);
}

asio::awaitable<std::optional<Result<OfflineFlushReport>>> flush_queue_async(db::DbPool pool, std::string master_url,
                                                                             MasterAccess access, bool unless_running,
                                                                             std::chrono::milliseconds request_timeout) {
  using Out = std::optional<Result<OfflineFlushReport>>;
  // The lambda owns its pool, URL and access because it runs on another thread after this call has
  // returned. The flush deadline keeps its default; only the per-request timeout is passed on.
  return platform::own_thread::run<Out>(
      platform::shared_runtime().executor(),
      [pool = std::move(pool), url = std::move(master_url), access = std::move(access), unless_running,
       request_timeout](const platform::http::CancelToken& token) -> Out {
        const FlushOptions options{.request_timeout = request_timeout, .cancel = &token};
        if (unless_running) return flush_queue_unless_running(pool, url, access, options);
        return flush_queue(pool, url, access, options);
      });
}

namespace {

// Filled by position, so the order must match the fields of network::FlushReport.
network::FlushReport counts(const OfflineFlushReport& r) { return {r.replayed, r.failed, r.discarded}; }

asio::awaitable<Result<network::FlushReport>> heartbeat_flush_once(db::DbPool pool, std::string url,
                                                                  MasterAccess access) {
  auto flushing = flush_queue_async(std::move(pool), std::move(url), std::move(access));
  std::optional<Result<OfflineFlushReport>> out = co_await std::move(flushing);
  // This path waits for the lock, so an empty result cannot mean a busy queue and is reported as
  // an error.
  if (!out) co_return fail("the flush did not run");
  if (!*out) co_return std::unexpected(out->error());
  co_return counts(**out);
}

asio::awaitable<std::optional<Result<network::FlushReport>>> discovery_flush_once(db::DbPool pool, std::string url,
                                                                                  MasterAccess access) {
  auto flushing = flush_queue_async(std::move(pool), std::move(url), std::move(access), /*unless_running=*/true);
  std::optional<Result<OfflineFlushReport>> out = co_await std::move(flushing);
  // Empty passes through unchanged: another flush is running, which is not a failure.
  if (!out) co_return std::nullopt;
  if (!*out) co_return Result<network::FlushReport>(std::unexpected(out->error()));
  co_return Result<network::FlushReport>(counts(**out));
}

}  // namespace

network::FlushQueue heartbeat_flush(db::DbPool pool, MasterAccess access) {
  // Each call copies the captured pool and access into the coroutine's parameters, so the callable
  // can be used repeatedly and a running flush does not depend on its lifetime.
  return [pool = std::move(pool), access = std::move(access)](const std::string& url) {
    return heartbeat_flush_once(pool, url, access);
  };
}

network::DiscoveryFlush discovery_flush(db::DbPool pool, MasterAccess access) {
  return [pool = std::move(pool), access = std::move(access)](const std::string& url) {
    return discovery_flush_once(pool, url, access);
  };
}

Result<std::string> choose_master_url(const std::optional<std::string>& given,
                                      const std::function<std::optional<std::string>()>& discovered) {
  // Returned as given, without asking discovery; whether it names a peer is decided later, in the
  // flush.
  if (given && !given->empty()) return *given;
  // An unset callback counts as nothing discovered; calling an empty std::function would throw.
  if (discovered) {
    if (auto url = discovered()) return *url;
  }
  return fail(std::string(kNoMasterKnown));
}

}  // namespace zembra::offline_queue
