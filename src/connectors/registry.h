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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
Result<bool> delete_connector(const db::DbPool& pool, const std::string& id);  // true when a row went
Result<void> mark_syncing(const db::DbPool& pool, const std::string& id);
Result<void> mark_complete(const db::DbPool& pool, const std::string& id);
// INCOMPLETE, one more retry, due `delay_seconds` from now.
Result<void> mark_incomplete(const db::DbPool& pool, const std::string& error, std::int64_t delay_seconds,
                             const std::string& id);
Result<void> mark_failed(const db::DbPool& pool, const std::string& error, const std::string& id);
Result<void> reset_connector(const db::DbPool& pool, const std::string& id);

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
