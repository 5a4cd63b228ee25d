#pragma once
// The connector sync run and its three starters.
//
// run_connector_sync takes one connector through SYNCING to COMPLETE, FAILED (a permanent error) or
// INCOMPLETE (any other error, due again after a back-off of 300, 1,800 or 3,600 seconds) and answers with
// that word; it never fails. The work itself is the connector kind's (NAS share or Google Drive), reached
// through SyncKinds. The starters: the scheduled loop (due retries each minute, a full pass every six
// hours: run_scheduled_sync_loop), the start-up recovery
// (recover_connectors_on_startup) and the command connector_sync_now. A connector runs at most once at a
// time in this process: the three share one set of connectors in progress (RunningConnectors).
//
//   auto env = std::make_shared<connector_sync::SyncEnv>(...);      // set-up, once
//   rt.spawn(connector_sync::recover_connectors_on_startup(env));
//   rt.spawn(connector_sync::run_scheduled_sync_loop(env));
//   auto word = co_await connector_sync::connector_sync_now(env, id);  // "COMPLETE" or an error text
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connectors/documents.h"
#include "connectors/registry.h"
#include "db/pool.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "util/result.h"
#include "util/secret.h"

namespace zembra::connector_gdrive {
// The access-token cache of one Google Drive run (defined with the Drive connector).
struct DriveTokenCache;
}  // namespace zembra::connector_gdrive

namespace zembra::connector_sync {

using records::Connector;

// What a connector kind gets besides its connector: the database, the events and the vault's indexing
// path for connectors::upsert_connector_document.
struct KindContext {
  const db::DbPool& pool;
  platform::EventSink* events;
  const connectors::VaultIndex& vault;
};

// The folder a Google Drive run walks, and whether it differs from the connector's root_path.
struct SyncFolder {
  std::string folder_id;
  bool changed = false;
};

// What a walk that ended reports: the time its listing began (Unix seconds, the server's clock where the
// service gives it), the next run's threshold, also when files of the run failed: those are kept with
// connectors::replace_failed_files and read again by the next run whatever their time.
struct WalkResult {
  std::optional<std::int64_t> next_threshold;
  std::uint64_t written = 0;  // documents written
};

// The connector kinds, each a blocking function run on the runtime's blocking pool. Each reports failure
// as one text (Error::message), which the run classifies. An empty member is a kind not built: its runs
// fail with "NOT_IMPLEMENTED: {type} connector".
struct SyncKinds {
  // NAS share walk: (context, connector, threshold as RFC 3339 UTC text or none).
  std::function<Result<WalkResult>(const KindContext&, const Connector&, const std::optional<std::string>&)> sync_nas;
  // Google Drive: a fresh token cache per run, the sync-folder step, then the walk (context, connector id,
  // folder id, the run's cache, threshold).
  std::function<std::shared_ptr<connector_gdrive::DriveTokenCache>()> new_drive_token_cache;
  std::function<Result<SyncFolder>(const KindContext&, const Connector&)> resolve_sync_folder;
  std::function<Result<WalkResult>(const KindContext&, const std::string&, const std::string&,
                                   const std::shared_ptr<connector_gdrive::DriveTokenCache>&,
                                   const std::optional<std::string>&)>
      sync_gdrive;
};

// The kinds this program has (connectors/kinds.cpp); `local_secret` is the backend's "x-zembra-local".
SyncKinds built_in_kinds(util::Secret local_secret);

// The connectors with a run in progress in this process.
class RunningConnectors {
 public:
  // False when `id` is running already.
  bool claim(const std::string& id);
  void release(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

struct SyncEnv {
  db::DbPool pool;
  platform::EventSink* events = nullptr;
  connectors::VaultIndex vault;
  SyncKinds kinds;
  platform::Runtime* runtime = nullptr;  // nullptr: the shared runtime (its clock times the pass)
  std::shared_ptr<RunningConnectors> running = std::make_shared<RunningConnectors>();
  std::chrono::seconds pass_period{21'600};
  std::chrono::seconds due_check_period{60};  // how often the loop looks for due retries
  std::function<bool()> stop_loop;  // tests: asked after each sleep of the loop; true ends it
  // After a run that wrote documents (set-up: the spell corrector's rebuild, as after folder indexing).
  std::function<void()> after_documents_written;
};

// The incremental threshold from a stored last_full_sync_at ("%Y-%m-%d %H:%M:%S" UTC or RFC 3339), as
// RFC 3339 UTC with whole seconds and "Z"; none (with a warning) when it reads as neither.
std::optional<std::string> parse_last_full_sync(std::string_view stored);

// An RFC 3339 time (date, "T"/"t"/" ", time, optional fraction, "Z" or a numeric offset) in whole Unix
// seconds (UTC); none when it does not read.
std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

// The error is one of the permanent codes, the whole text: "SMB_AUTH_FAILED", "GDRIVE_AUTH_EXPIRED",
// "SMB_SHARE_NOT_FOUND" or "INVALID_CREDENTIALS"; or it begins with "SMB auth failed". Words elsewhere in a
// text (a folder's name, a server's message) never make an error permanent. Case matters.
bool is_permanent_error(std::string_view error);

// The back-off after a transient error, from the retry count before it: 0 → 300 s, 1 → 1,800 s, else 3,600 s.
std::int64_t retry_delay_seconds(std::int64_t retry_count);

// One run of `connector` as loaded by the caller: "COMPLETE", "INCOMPLETE" or "FAILED". It does not
// look at the in-progress set (its starters do).
asio::awaitable<std::string> run_connector_sync(std::shared_ptr<SyncEnv> env, Connector connector);

// Forever: every minute (due_check_period) the due connectors run, earliest due first; once the pass
// period has gone by since the previous full pass ended (no pass at start), the full pass runs instead:
// the due connectors, then the PENDING and COMPLETE ones (newest first), one at a time. FAILED
// connectors wait for a reset or sync-now.
asio::awaitable<void> run_scheduled_sync_loop(std::shared_ptr<SyncEnv> env);
// One full pass of the loop, and the due connectors alone (tests).
asio::awaitable<void> run_scheduled_pass(std::shared_ptr<SyncEnv> env);
asio::awaitable<void> run_due_connectors(std::shared_ptr<SyncEnv> env);

// Once at start: the obsolete Drive settings removed, connectors left SYNCING made INCOMPLETE (retry in
// 60 s), then every PENDING and INCOMPLETE connector run, one at a time.
asio::awaitable<void> recover_connectors_on_startup(std::shared_ptr<SyncEnv> env);

// The command: "Connector {} not found", "ALREADY_SYNCING" (stored SYNCING, or running here), the
// database's text, or the run's word.
asio::awaitable<Result<std::string>> connector_sync_now(std::shared_ptr<SyncEnv> env, std::string id);

}  // namespace zembra::connector_sync

namespace zembra::connector_gdrive {

// Deletes the three obsolete Drive settings ("gdrive_client_id", "gdrive_client_secret",
// "gdrive_connected_email"), one statement each; a failure is logged and the next key still tried.
void purge_legacy_config(const db::DbPool& pool);

}  // namespace zembra::connector_gdrive
