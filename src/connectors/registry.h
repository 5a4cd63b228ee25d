#pragma once
// The connector registry: one row per configured source in `connectors`, with its sync state. Every
// operation is one statement on the shared pool and returns the database's own error text on failure;
// an update of an id without a row changes nothing and is no error, and no update looks at the current
// status.
//
//   auto c = connectors::get_connector(pool, id);            // Result<std::optional<Connector>>
//   (void)connectors::mark_incomplete(pool, "timeout", 300, id);   // due again in five minutes
//
// Also the bodies of the registry commands (connector_create, connector_get, ...), which the app binds.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/documents.h"
#include "db/pool.h"
#include "records/connectors.h"
#include "util/result.h"

namespace zembra::connectors {

using records::Connector;
using records::ConnectorSyncStatus;
using records::CreateConnectorParams;

// "gdrive" or "nas_smb", exact bytes; anything else fails with "Unknown connector_type: {}".
enum class ConnectorType { Gdrive, NasSmb };
Result<ConnectorType> parse_connector_type(std::string_view text);

// The statements. `credentials_json` is stored as given (NULL when absent).
Result<void> create_connector(const db::DbPool& pool, const std::string& id, const std::string& connector_type,
                              const std::string& display_name, const std::optional<std::string>& credentials_json,
                              const std::string& root_path);
Result<std::optional<Connector>> get_connector(const db::DbPool& pool, const std::string& id);
Result<std::vector<Connector>> list_connectors(const db::DbPool& pool);  // newest created first
Result<std::vector<Connector>> list_due_retry(const db::DbPool& pool);   // earliest retry time first
Result<std::vector<Connector>> list_syncing(const db::DbPool& pool);
// The row and, in the same transaction, everything pulled from it: its vault_documents rows deleted and
// its vault documents soft-deleted (so they leave search, and the deletion replicates). True when the row
// went; an id without a row still clears what was pulled under it.
Result<bool> delete_connector(const db::DbPool& pool, const std::string& id, const VaultIndex& vault = {});
Result<void> mark_syncing(const db::DbPool& pool, const std::string& id);
// COMPLETE. `threshold` (UTC "%Y-%m-%d %H:%M:%S"), the time the run's listing began, becomes
// last_full_sync_at, the next run's threshold; none keeps the one stored (a run in which a file failed).
Result<void> mark_complete(const db::DbPool& pool, const std::string& id,
                           const std::optional<std::string>& threshold = std::nullopt);
// INCOMPLETE, one more retry, due `delay_seconds` from now.
Result<void> mark_incomplete(const db::DbPool& pool, const std::string& error, std::int64_t delay_seconds,
                             const std::string& id);
Result<void> mark_failed(const db::DbPool& pool, const std::string& error, const std::string& id);
Result<void> reset_connector(const db::DbPool& pool, const std::string& id);

// The files whose fetch failed in the connector's last run (external ids): fetched again next time.
Result<std::set<std::string>> failed_files(const db::DbPool& pool, const std::string& id);
// The run's failures (external id, error) become the connector's list, in place of the earlier one.
Result<void> replace_failed_files(const db::DbPool& pool, const std::string& id,
                                  const std::vector<std::pair<std::string, std::string>>& failures);
// What is stored of the connector's documents: external id to title.
Result<std::map<std::string, std::string>> stored_documents(const db::DbPool& pool, const std::string& id);

// Unix seconds as SQLite's UTC text ("%Y-%m-%d %H:%M:%S").
std::string sqlite_time(std::int64_t unix_seconds);

// The reply of connector_reset: {id, sync_status}.
struct ConnectorStatusChange {
  std::string id;
  std::string sync_status;
  bool operator==(const ConnectorStatusChange&) const = default;
};
constexpr auto record_description(std::type_identity<ConnectorStatusChange>) {
  using namespace records;
  return record<ConnectorStatusChange>("ConnectorStatusChange", field("id", &ConnectorStatusChange::id),
                                       field("sync_status", &ConnectorStatusChange::sync_status));
}

// Command bodies. connector_create checks the type, stores the row with a NAS password sealed
// (config::seal_credentials_json; the connector kinds open it with config::open_credentials_json) and
// replies with the row read back: "Unknown connector_type: {}", the database's text, or
// "Connector not found after insert". Replies go to the UI through the record writer, which redacts the
// password.
Result<Connector> connector_create(const db::DbPool& pool, const CreateConnectorParams& params);
Result<ConnectorStatusChange> connector_reset(const db::DbPool& pool, const std::string& id);

// Test hook: runs between connector_create's insert and its read-back (empty: nothing).
void set_after_insert_hook(std::function<void()> hook);

}  // namespace zembra::connectors
