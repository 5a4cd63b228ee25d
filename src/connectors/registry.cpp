/*
 * Reads and writes the connector rows and the two tables that hang on them, the failed files and
 * the stored documents. Queries for whole rows go through select, single-statement changes through
 * update, and both pass the database's error on. The mark_ functions and reset_connector write the
 * sync state that list_due_retry and list_syncing later filter on. delete_connector and
 * replace_failed_files change several things at once, so each holds one connection and one
 * transaction until its commit. connector_create sits on top: it checks and seals its input,
 * inserts, then reads the row back.
 */
#include "connectors/registry.h"

#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/sealing.h"
#include "db/connection.h"
#include "records/row.h"

namespace zembra::connectors {
namespace {

// Shared by the selects that build a Connector, so that a new column has to be added in one place.
// It is the only text formatted into those statements; ids are bound as parameters.
constexpr std::string_view kColumns =
    "id, connector_type, display_name, credentials_json, root_path, sync_status, last_full_sync_at, "
    "last_sync_error, retry_count, next_retry_at, created_at, updated_at";

// A function-local static is built at the first call, so the hook can be set even while other
// files' globals are still being constructed.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& after_insert_hook() {
  static std::function<void()> hook;
  return hook;
}

// Runs one query for whole Connector rows. The connection and the statement are locals that live
// until read_rows has returned. No matching row gives an empty vector, not an error.
Result<std::vector<Connector>> select(const db::DbPool& pool, const std::string& sql, db::Params params = {}) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  return records::read_rows<Connector>(st->handle());
}

// Drops the result of execute, so a caller cannot tell whether a row was changed.
Result<void> update(const db::DbPool& pool, std::string_view sql, db::Params params) {
  auto r = pool.execute(sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<ConnectorType> parse_connector_type(std::string_view text) {
  if (text == "gdrive") return ConnectorType::Gdrive;
  if (text == "nas_smb") return ConnectorType::NasSmb;
  return fail(fmt::format("Unknown connector_type: {}", text));
}

Result<void> create_connector(const db::DbPool& pool, const std::string& id, const std::string& connector_type,
                              const std::string& display_name, const std::optional<std::string>& credentials_json,
                              const std::string& root_path) {
  return update(pool,
                "INSERT INTO connectors (id, connector_type, display_name, credentials_json, root_path)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                {id, connector_type, display_name, credentials_json, root_path});
}

Result<std::optional<Connector>> get_connector(const db::DbPool& pool, const std::string& id) {
  auto rows = select(pool, fmt::format("SELECT {} FROM connectors WHERE id = ?1", kColumns), {id});
  if (!rows) return std::unexpected(rows.error());
  // An unknown id is a success holding an empty optional; only a database failure is an error.
  if (rows->empty()) return std::optional<Connector>();
  return std::optional<Connector>(std::move(rows->front()));
}

Result<std::vector<Connector>> list_connectors(const db::DbPool& pool) {
  return select(pool, fmt::format("SELECT {} FROM connectors ORDER BY created_at DESC", kColumns));
}

// Both sides of the time comparison are UTC text of one fixed layout, so comparing them as text
// compares the times. mark_syncing leaves next_retry_at as it is, but the status test takes a
// running connector off this list.
Result<std::vector<Connector>> list_due_retry(const db::DbPool& pool) {
  return select(pool, fmt::format("SELECT {} FROM connectors\n"
                                  "WHERE sync_status IN ('INCOMPLETE','FAILED')\n"
                                  "  AND next_retry_at IS NOT NULL\n"
                                  "  AND next_retry_at <= datetime('now')\n"
                                  "ORDER BY next_retry_at ASC",
                                  kColumns));
}

Result<std::vector<Connector>> list_syncing(const db::DbPool& pool) {
  return select(pool, fmt::format("SELECT {} FROM connectors WHERE sync_status = 'SYNCING'", kColumns));
}

// The deletes run on conn and not through the pool, because they must belong to the transaction
// begun on that connection. Any failure returns before the commit.
Result<bool> delete_connector(const db::DbPool& pool, const std::string& id, const VaultIndex& vault) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  // Documents carry their connector as a prefixed source: the id "nas1" matches "connector:nas1".
  if (auto d = (*conn)->execute("DELETE FROM vault_documents WHERE source = 'connector:'||?1", {id}); !d)
    return std::unexpected(d.error());
  // The default VaultIndex has no callback, and then this step is left out. When there is one, it
  // gets the same connection, so that its changes stand or fall with the deletes around it.
  if (vault.remove_connector)
    if (auto v = vault.remove_connector(**conn, id); !v) return std::unexpected(v.error());
  if (auto f = (*conn)->execute("DELETE FROM connector_failed_files WHERE connector_id = ?1", {id}); !f)
    return std::unexpected(f.error());
  auto n = (*conn)->execute("DELETE FROM connectors WHERE id = ?1", {id});
  if (!n) return std::unexpected(n.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  // Judged by the last delete alone, the one on connectors, whatever the earlier steps removed.
  return *n > 0;
}

Result<void> mark_syncing(const db::DbPool& pool, const std::string& id) {
  return update(pool,
                "UPDATE connectors SET sync_status = 'SYNCING', last_sync_error = NULL,\n"
                "       updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                {id});
}

// The numbered parameters follow the list, not the text: ?1 is the id and ?2 the threshold. An
// absent threshold is bound as NULL, and COALESCE then picks the stored value.
Result<void> mark_complete(const db::DbPool& pool, const std::string& id, const std::optional<std::string>& threshold) {
  return update(pool,
                "UPDATE connectors SET sync_status = 'COMPLETE', last_full_sync_at = COALESCE(?2, last_full_sync_at),\n"
                "       last_sync_error = NULL, retry_count = 0, next_retry_at = NULL,\n"
                "       updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                {id, threshold});
}

// The delay becomes an SQLite date modifier: 300 gives "+300 seconds", counted from the database's
// clock. The plus sign is fixed, so the delay has to be zero or more. Adding to retry_count inside
// the statement avoids a separate read before the write.
Result<void> mark_incomplete(const db::DbPool& pool, const std::string& error, std::int64_t delay_seconds,
                             const std::string& id) {
  return update(pool,
                "UPDATE connectors SET sync_status = 'INCOMPLETE', last_sync_error = ?1,\n"
                "       retry_count = retry_count + 1, next_retry_at = datetime('now', ?2),\n"
                "       updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                {error, fmt::format("+{} seconds", delay_seconds), id});
}

// Without a next_retry_at the row no longer matches list_due_retry. retry_count keeps its value,
// unlike in mark_complete and reset_connector, which set it to 0.
Result<void> mark_failed(const db::DbPool& pool, const std::string& error, const std::string& id) {
  return update(pool,
                "UPDATE connectors SET sync_status = 'FAILED', last_sync_error = ?1, next_retry_at = NULL,\n"
                "       updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                {error, id});
}

// Leaves last_full_sync_at alone, so the threshold of the last complete run outlives a reset.
Result<void> reset_connector(const db::DbPool& pool, const std::string& id) {
  return update(pool,
                "UPDATE connectors SET sync_status = 'PENDING', last_sync_error = NULL, retry_count = 0,\n"
                "       next_retry_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                {id});
}

Result<std::set<std::string>> failed_files(const db::DbPool& pool, const std::string& id) {
  auto rows = pool.query("SELECT external_id FROM connector_failed_files WHERE connector_id = ?1", {id});
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r[0].as_text());
  return out;
}

// Old list out and new list in are one transaction, so a failing insert does not commit a
// half-written list. An empty vector simply clears the connector's list.
Result<void> replace_failed_files(const db::DbPool& pool, const std::string& id,
                                  const std::vector<std::pair<std::string, std::string>>& failures) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  if (auto d = (*conn)->execute("DELETE FROM connector_failed_files WHERE connector_id = ?1", {id}); !d)
    return std::unexpected(d.error());
  for (const auto& [external_id, error] : failures)
    if (auto i = (*conn)->execute("INSERT OR REPLACE INTO connector_failed_files (connector_id, external_id, error)\n"
                                  "VALUES (?1, ?2, ?3)",
                                  {id, external_id, error});
        !i)
      return std::unexpected(i.error());
  return tx->commit();
}

Result<std::map<std::string, std::string>> stored_documents(const db::DbPool& pool, const std::string& id) {
  auto rows = pool.query("SELECT external_id, title FROM vault_documents WHERE source = 'connector:'||?1", {id});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  // emplace keeps the first title if an external id comes up twice.
  for (const auto& r : *rows) out.emplace(r[0].as_text(), r[1].as_text());
  return out;
}

// Same layout as SQLite's datetime('now'), so the two can be compared as text. 0 gives "1970-01-01
// 00:00:00" and 86400 gives "1970-01-02 00:00:00".
std::string sqlite_time(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

// Every check and the sealing come before the insert, so refused input leaves no row behind.
// Absent credentials skip both steps and are stored as NULL.
Result<Connector> connector_create(const db::DbPool& pool, const CreateConnectorParams& params) {
  if (auto t = parse_connector_type(params.connector_type); !t) return std::unexpected(t.error());
  std::optional<std::string> credentials;
  if (params.credentials_json) {
    // A password that is no text could be neither sealed nor used: refused, without its value.
    if (auto checked = config::check_password_is_text(*params.credentials_json); !checked)
      return std::unexpected(checked.error());
    auto sealed = config::seal_credentials_json(*params.credentials_json);
    if (!sealed) return std::unexpected(sealed.error());
    credentials = std::move(*sealed);
  }
  if (auto r = create_connector(pool, params.id, params.connector_type, params.display_name, credentials,
                                params.root_path);
      !r)
    return std::unexpected(r.error());
  {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after it is released; a hook that itself
      // calls set_after_insert_hook would otherwise wait for a mutex its own thread holds.
      std::lock_guard lock(hook_mutex());
      hook = after_insert_hook();
    }
    if (hook) hook();
  }
  auto row = get_connector(pool, params.id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Connector not found after insert");
  return std::move(**row);
}

// The reply is put together here and not read from the table, so it says PENDING for an id without
// a row too.
Result<ConnectorStatusChange> connector_reset(const db::DbPool& pool, const std::string& id) {
  if (auto r = reset_connector(pool, id); !r) return std::unexpected(r.error());
  return ConnectorStatusChange{id, "PENDING"};
}

void set_after_insert_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  after_insert_hook() = std::move(hook);
}

}  // namespace zembra::connectors
