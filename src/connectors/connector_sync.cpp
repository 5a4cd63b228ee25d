/*
 * Runs connectors and records how each run ended. A starter claims the connector's id in
 * RunningConnectors, then run_connector_sync marks the row SYNCING, sends the kind's work to the
 * blocking pool through run_kind, and turns its result into a stored status and an answer word.
 * The claim lives in memory and ends with the process, while the SYNCING status stays in the
 * database, so start-up recovery has to repair rows that a crash left behind. The time parsers at
 * the top turn the stored time of the last full sync into the threshold from which the next walk
 * starts.
 */
#include "connectors/connector_sync.h"

#include <cctype>
#include <chrono>
#include <exception>

#include <asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/background.h"
#include "platform/log.h"

namespace zembra::connector_sync {
namespace {

constexpr std::string_view kLog = "connector_sync";
constexpr std::string_view kCrashRecovery = "crash recovery: was SYNCING on startup";
constexpr std::int64_t kCrashRetrySeconds = 60;

platform::Runtime& runtime_of(const SyncEnv& env) {
  return env.runtime != nullptr ? *env.runtime : platform::shared_runtime();
}

// Fixed-width decimal field at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Each position must be a digit, so "07" gives 7 while "+7" and " 7" give -1. That leaves -1
  // free as the failure mark.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD", a separator accepted by `sep`, "HH:MM:SS" from the start of `s`: the instant as if UTC.
std::optional<std::chrono::sys_seconds> date_time(std::string_view s, bool (*sep)(char)) {
  // The length is tested first because the fixed positions after it are read without further
  // checks. Text beyond the 19th character is left to the caller.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || !sep(s[10]) || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Impossible dates must stop here: converted unchecked, 30 February would roll over into March.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
}

std::optional<std::chrono::sys_seconds> parse_sqlite_time(std::string_view s) {
  // The exact length sends a text with a fraction or an offset on to parse_rfc3339 instead of
  // dropping its tail.
  if (s.size() != 19) return std::nullopt;
  return date_time(s, [](char c) { return c == ' '; });
}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
  auto local = date_time(s, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!local) return std::nullopt;
  std::size_t i = 19;
  // The fraction is checked but not used, so 12:00:00.9Z counts as 12:00:00.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;  // a dot needs digits
  }
  if (i == s.size()) return std::nullopt;  // the offset is required
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return local;
  // The offset must be exactly the last six characters, as in "+02:00", which also keeps the index
  // i + 3 in range.
  if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    // Local time is ahead of UTC for a plus sign, so the offset is taken off: 12:00:00+02:00
    // becomes 10:00:00 UTC.
    return s[i] == '+' ? *local - offset : *local + offset;
  }
  return std::nullopt;
}

// The kind's work for `c`, blocking: its error text, or what the walk reports.
Result<WalkResult> run_kind(const SyncEnv& env, const Connector& c, const std::optional<std::string>& since) {
  const KindContext ctx{env.pool, env.events, env.vault};
  auto type = connectors::parse_connector_type(c.connector_type);
  // Neither this text nor the NOT_IMPLEMENTED and INTERNAL ones below match is_permanent_error, so
  // such a run ends INCOMPLETE and is tried again after the back-off.
  if (!type) return fail("INVALID_CONNECTOR_TYPE: " + type.error().message);
  try {
    if (*type == connectors::ConnectorType::NasSmb) {
      if (!env.kinds.sync_nas) return fail("NOT_IMPLEMENTED: nas_smb connector");
      return env.kinds.sync_nas(ctx, c, since);
    }
    // All three functions are tested before the first is used, since calling an empty
    // std::function throws.
    if (!env.kinds.new_drive_token_cache || !env.kinds.resolve_sync_folder || !env.kinds.sync_gdrive)
      return fail("NOT_IMPLEMENTED: gdrive connector");
    const auto cache = env.kinds.new_drive_token_cache();  // lives until the run ends
    auto folder = env.kinds.resolve_sync_folder(ctx, c);
    if (!folder) return std::unexpected(folder.error());
    // A new folder is always walked in full.
    return env.kinds.sync_gdrive(ctx, c.id, folder->folder_id, cache,
                                 folder->changed ? std::nullopt : since);
  } catch (const std::exception& e) {
    // A kind that throws still ends the run with a status (the row must not stay SYNCING).
    return fail(fmt::format("INTERNAL: {}", e.what()));
  }
}

// Takes `id` into the in-progress set for the object's life.
class Claim {
 public:
  // Members are initialised in the order they are declared, so `held_` must stay last: its
  // initialiser uses the other two.
  Claim(std::shared_ptr<RunningConnectors> running, std::string id)
      : running_(std::move(running)), id_(std::move(id)), held_(running_->claim(id_)) {}
  ~Claim() {
    // A refused claim must not release, or it would remove the entry of the run that holds the id.
    if (held_) running_->release(id_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<RunningConnectors> running_;
  std::string id_;
  bool held_;
};

// Runs `c` for a background starter unless it runs here already; the outcome is dropped.
asio::awaitable<void> run_in_background(std::shared_ptr<SyncEnv> env, Connector c) {
  // The claim sits in the coroutine's frame and so lasts across every suspension until the run has
  // ended. It copies the id before `c` is moved away.
  Claim claim(env->running, c.id);
  if (!claim.held()) {
    log::debug(kLog, "[connector_sync] {} is already syncing here; skipped", c.id);
    co_return;
  }
  (void)co_await run_connector_sync(env, std::move(c));
}

}  // namespace

bool RunningConnectors::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  // The test and the insertion are one step under the lock, so two callers cannot both get true
  // for the same id.
  return ids_.insert(id).second;
}

void RunningConnectors::release(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool RunningConnectors::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::optional<std::string> parse_last_full_sync(std::string_view stored) {
  // Both forms give the same kind of text: "2024-05-01 10:00:00" and "2024-05-01T12:00:00+02:00"
  // each become "2024-05-01T10:00:00Z".
  auto t = parse_sqlite_time(stored);
  if (!t) t = parse_rfc3339(stored);
  if (!t) {
    log::warn(kLog, "[connector_sync] unreadable last_full_sync_at {} — full sync", stored);
    return std::nullopt;
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", *t);
}

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

bool is_permanent_error(std::string_view e) {
  return e == "SMB_AUTH_FAILED" || e == "GDRIVE_AUTH_EXPIRED" || e == "SMB_SHARE_NOT_FOUND" ||
         e == "INVALID_CREDENTIALS" || e.starts_with("SMB auth failed");
}

std::int64_t retry_delay_seconds(std::int64_t retry_count) {
  if (retry_count == 0) return 300;
  if (retry_count == 1) return 1'800;
  return 3'600;
}

asio::awaitable<std::string> run_connector_sync(std::shared_ptr<SyncEnv> env, Connector c) {
  // This reference and `pool` may point into the environment; the shared_ptr parameter keeps it
  // alive across the suspensions below.
  platform::Runtime& rt = runtime_of(*env);
  const db::DbPool& pool = env->pool;
  const std::string id = c.id;
  auto syncing = co_await rt.run_blocking([&] { return connectors::mark_syncing(pool, id); });
  // Without the SYNCING mark no work is started. The word goes to the caller, but no status is
  // stored and no event sent.
  if (!syncing) {
    log::error(kLog, "[connector_sync] Failed to transition {} to SYNCING: {}", id, syncing.error().message);
    co_return "FAILED";
  }
  std::optional<std::string> since;
  // A connector never synced, or one whose stored time does not read, has no threshold and is
  // walked in full.
  if (c.last_full_sync_at) since = parse_last_full_sync(*c.last_full_sync_at);
  auto done = co_await rt.run_blocking([&] { return run_kind(*env, c, since); });
  // Deleted while it ran: what the run wrote after the delete goes the way of the rest.
  auto still = co_await rt.run_blocking([&] { return connectors::get_connector(pool, id); });
  // Only a successful lookup that finds no row counts as deleted. If the lookup itself fails, the
  // run goes on and stores its outcome as usual.
  if (still && !*still) {
    auto cleared = co_await rt.run_blocking([&] { return connectors::delete_connector(pool, id, env->vault); });
    if (!cleared) log::error(kLog, "[connector_sync] Could not clear deleted connector {}: {}", id, cleared.error().message);
    // No row is left to hold a status, so the word is just the answer, with no event and no call
    // to after_documents_written.
    co_return done ? "COMPLETE" : "INCOMPLETE";
  }
  if (done) {
    // The threshold moves to the listing's start (files that failed are kept apart and retried).
    std::optional<std::string> threshold;
    if (done->next_threshold) threshold = connectors::sqlite_time(*done->next_threshold);
    auto r = co_await rt.run_blocking([&] { return connectors::mark_complete(pool, id, threshold); });
    // A failed status write is logged and does not change the answer, which tells how the work
    // went.
    if (!r) log::error(kLog, "[connector_sync] Failed to mark {} COMPLETE: {}", id, r.error().message);
    // A run that wrote nothing skips the follow-up work, and the hook may be left unset.
    if (done->written > 0 && env->after_documents_written) env->after_documents_written();
    co_return "COMPLETE";
  }
  const std::string e = done.error().message;
  if (is_permanent_error(e)) {
    log::warn(kLog, "[connector_sync] Permanent error for {}: {}", id, e);
    auto r = co_await rt.run_blocking([&] { return connectors::mark_failed(pool, e, id); });
    if (!r) log::error(kLog, "[connector_sync] Failed to mark {} FAILED: {}", id, r.error().message);
    emit_sync_error(env->events, id, e);
    co_return "FAILED";
  }
  // `c` is the row as loaded before the run: a count of 0 gives 300 s, 1 gives 1,800 s, and higher
  // counts stay at 3,600 s.
  const std::int64_t delay = retry_delay_seconds(c.retry_count);
  log::warn(kLog, "[connector_sync] Transient error for {} (retry {} → +{}s): {}", id, c.retry_count, delay, e);
  auto r = co_await rt.run_blocking([&] { return connectors::mark_incomplete(pool, e, delay, id); });
  if (!r) log::error(kLog, "[connector_sync] Failed to mark {} INCOMPLETE: {}", id, r.error().message);
  // Sent after the attempt to store the status, so a listener that reloads the row on this event
  // does not read it too early.
  emit_sync_error(env->events, id, e);
  co_return "INCOMPLETE";
}

asio::awaitable<void> run_due_connectors(std::shared_ptr<SyncEnv> env) {
  platform::Runtime& rt = runtime_of(*env);
  // The list is taken once; a connector that falls due while these run waits for a later call.
  auto due = co_await rt.run_blocking([&] { return connectors::list_due_retry(env->pool); });
  if (!due) {
    log::error(kLog, "[connector_sync] Retry queue poll failed: {}", due.error().message);
    co_return;
  }
  for (Connector& c : *due) {
    // Asked before each connector, so a stop leaves the remaining ones untouched with their stored
    // status.
    if (platform::stopping()) co_return;
    co_await run_in_background(env, std::move(c));
  }
}

asio::awaitable<void> run_scheduled_pass(std::shared_ptr<SyncEnv> env) {
  platform::Runtime& rt = runtime_of(*env);
  const db::DbPool& pool = env->pool;
  log::info(kLog, "[connector_sync] Scheduled sync pass starting");
  co_await run_due_connectors(env);
  if (platform::stopping()) co_return;
  auto all = co_await rt.run_blocking([&] { return connectors::list_connectors(pool); });
  if (!all) {
    log::error(kLog, "[connector_sync] Connector list failed: {}", all.error().message);
    co_return;
  }
  // Never synced, and synced before: a COMPLETE connector is synced again every pass.
  for (Connector& c : *all) {
    // INCOMPLETE connectors are passed over here so that they keep to their back-off;
    // run_due_connectors takes them when it is over.
    if (c.sync_status != records::ConnectorSyncStatus::Pending && c.sync_status != records::ConnectorSyncStatus::Complete)
      continue;
    if (platform::stopping()) co_return;
    co_await run_in_background(env, std::move(c));
  }
}

asio::awaitable<void> run_scheduled_sync_loop(std::shared_ptr<SyncEnv> env) {
  platform::Runtime& rt = runtime_of(*env);
  // The full pass comes a period after the previous one ended; between passes the due retries run at
  // the first check after they fall due.
  auto last_pass_end = rt.clock().steady_now();
  for (;;) {
    co_await rt.sleep(env->due_check_period);
    if (platform::stopping() || (env->stop_loop && env->stop_loop())) co_return;
    // With the defaults of 21,600 s and 60 s, the pass starts at the first check at or after six
    // hours. The due connectors are not run separately then, because the pass begins with them.
    if (rt.clock().steady_now() - last_pass_end >= env->pass_period) {
      co_await run_scheduled_pass(env);
      // Read again after the pass, so one that takes longer than the period is not followed at
      // once by another.
      last_pass_end = rt.clock().steady_now();
    } else {
      co_await run_due_connectors(env);
    }
  }
}

asio::awaitable<void> recover_connectors_on_startup(std::shared_ptr<SyncEnv> env) {
  platform::Runtime& rt = runtime_of(*env);
  const db::DbPool& pool = env->pool;
  co_await rt.run_blocking([&] { connector_gdrive::purge_legacy_config(pool); });

  auto stale = co_await rt.run_blocking([&] { return connectors::list_syncing(pool); });
  if (!stale) {
    // A failed check does not end the recovery: PENDING and INCOMPLETE connectors are still run
    // below.
    log::error(kLog, "[connector_sync] Stale SYNCING check failed: {}", stale.error().message);
  } else {
    for (const Connector& c : *stale) {
      if (env->running->contains(c.id)) {  // SYNCING because it runs here now, not left by a crash
        log::debug(kLog, "[connector_sync] {} is already syncing here; skipped", c.id);
        continue;
      }
      log::warn(kLog, "[connector_sync] Recovering stale SYNCING connector {} on startup", c.id);
      (void)co_await rt.run_blocking(
          [&] { return connectors::mark_incomplete(pool, std::string(kCrashRecovery), kCrashRetrySeconds, c.id); });
    }
  }

  // Listed after the repair above, so recovered connectors now read INCOMPLETE and are run in this
  // same start-up. Their 60 s retry time matters when the loop below does not get to them.
  auto all = co_await rt.run_blocking([&] { return connectors::list_connectors(pool); });
  if (!all) {
    log::error(kLog, "[connector_sync] Cannot list connectors on startup: {}", all.error().message);
    co_return;
  }
  for (Connector& c : *all) {
    // The due time is not looked at here, so an INCOMPLETE connector runs at start even if its
    // back-off is not over.
    if (c.sync_status != records::ConnectorSyncStatus::Pending &&
        c.sync_status != records::ConnectorSyncStatus::Incomplete)
      continue;
    if (platform::stopping()) co_return;
    co_await run_in_background(env, std::move(c));
  }
}

asio::awaitable<Result<std::string>> connector_sync_now(std::shared_ptr<SyncEnv> env, std::string id) {
  platform::Runtime& rt = runtime_of(*env);
  // Claimed before the read: of two calls at once, exactly one runs.
  Claim claim(env->running, id);
  auto row = co_await rt.run_blocking([&] { return connectors::get_connector(env->pool, id); });
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return fail(fmt::format("Connector {} not found", id));
  // The missing row is answered first, so an unknown id is never reported as syncing. The claim
  // shows a run in this process; the stored status also covers a row marked SYNCING with no claim
  // here.
  if (!claim.held() || (*row)->sync_status == records::ConnectorSyncStatus::Syncing) co_return fail("ALREADY_SYNCING");
  co_return co_await run_connector_sync(env, std::move(**row));
}

}  // namespace zembra::connector_sync

namespace zembra::connector_gdrive {

void purge_legacy_config(const db::DbPool& pool) {
  for (std::string_view key : {"gdrive_client_id", "gdrive_client_secret", "gdrive_connected_email"}) {
    // Deleting a key that is not there succeeds, so this can run at every start.
    if (auto r = pool.execute("DELETE FROM config WHERE key = ?1", {key}); !r)
      log::warn("connector_gdrive", "[gdrive] Could not purge legacy config key {}: {}", key, r.error().message);
  }
}

}  // namespace zembra::connector_gdrive
