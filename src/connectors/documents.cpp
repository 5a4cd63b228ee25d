/*
 * Stores pulled documents in `vault_documents`, reads that table back, and reports sync progress
 * as JSON events. Single and batch writes both go through write_document, which opens no
 * transaction itself: its caller must begin one, then commit or undo. The batch path falls back to
 * the single path, so a document may be written twice, which the upsert tolerates. Events are
 * separate from the writes, and callers send them themselves.
 */
#include "connectors/documents.h"

#include <nlohmann/json.hpp>

namespace zembra::connectors {
namespace {

void emit(platform::EventSink* events, std::string_view name, const nlohmann::ordered_json& payload) {
  if (events == nullptr) return;
  try {
    // dump() throws on text that is not valid UTF-8, such as a broken byte in an error message;
    // the catch drops that event so the sync goes on.
    events->emit_text(name, payload.dump(), true);
  } catch (...) {
  }
}

}  // namespace

namespace {

// The upsert and the vault's add on `conn`, inside the caller's transaction.
Result<void> write_document(db::Connection& conn, const VaultIndex& vault, const PulledDocument& doc) {
  // The prefix is added in SQL: id "g1" is stored as "connector:g1". resolve_sync_folder deletes
  // by the same text, so the two must change together.
  if (auto r = conn.execute(
          "INSERT INTO vault_documents (source, external_id, title, content, indexed_at)\n"
          "VALUES ('connector:'||?1, ?2, ?3, ?4, datetime('now'))\n"
          "ON CONFLICT(source, external_id) DO UPDATE SET\n"
          "  title = excluded.title, content = excluded.content, indexed_at = excluded.indexed_at",
          {doc.connector_id, doc.external_id, doc.title, doc.content});
      !r)
    return std::unexpected(r.error());
  // An error here comes after the row was written, so the caller has to undo the upsert.
  if (vault.add)
    if (auto r = vault.add(conn, doc); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<void> upsert_connector_document(const db::DbPool& pool, const VaultIndex& vault, const PulledDocument& doc) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = write_document(**conn, vault, doc); !r) return r;
  return tx->commit();
}

std::vector<Result<void>> upsert_connector_documents(const db::DbPool& pool, const VaultIndex& vault,
                                                     const std::vector<PulledDocument>& docs) {
  std::vector<Result<void>> out;
  out.reserve(docs.size());
  if (docs.size() > 1) {
    if (auto conn = pool.acquire()) {
      if (auto tx = db::Transaction::begin(**conn, true)) {
        for (const PulledDocument& doc : docs) {
          Result<void> r = (*conn)->exec("SAVEPOINT connector_document");
          if (r) {
            r = write_document(**conn, vault, doc);
            if (!r) (void)(*conn)->exec("ROLLBACK TO connector_document");
            // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE runs after a
            // failure too. Its own error is reported only if the write succeeded.
            if (auto released = (*conn)->exec("RELEASE connector_document"); !released && r) r = released;
          }
          out.push_back(std::move(r));
        }
        if (tx->commit()) return out;
        // These results describe writes that were not kept. Without the clear, three documents
        // would return six results.
        out.clear();
      }
    }
  }
  // Also the path for a single document; an empty list returns no results.
  for (const PulledDocument& doc : docs) out.push_back(upsert_connector_document(pool, vault, doc));
  return out;
}

void emit_sync_start(platform::EventSink* events, const std::string& connector_id) {
  emit(events, "connector-sync-start", nlohmann::ordered_json{{"connector_id", connector_id}});
}

void emit_sync_progress(platform::EventSink* events, const std::string& connector_id, std::uint64_t indexed,
                        std::uint64_t total) {
  emit(events, "connector-sync-progress",
       nlohmann::ordered_json{{"connector_id", connector_id}, {"indexed", indexed}, {"total", total}});
}

void emit_sync_complete(platform::EventSink* events, const std::string& connector_id) {
  emit(events, "connector-sync-complete", nlohmann::ordered_json{{"connector_id", connector_id}});
}

Result<std::vector<VaultDocumentRow>> read_vault_documents(const db::DbPool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(
      "SELECT source, external_id, title, content, size_bytes, hash_blake3, updated_at\n"
      "FROM vault_documents ORDER BY updated_at DESC");
  if (!st) return std::unexpected(st.error());
  return records::read_rows<VaultDocumentRow>(st->handle());
}

}  // namespace zembra::connectors

namespace zembra::connector_sync {

void emit_sync_error(platform::EventSink* events, const std::string& connector_id, const std::string& error) {
  // emit has internal linkage, so this qualified call works only in this source file.
  connectors::emit(events, "connector-sync-error",
                   nlohmann::ordered_json{{"connector_id", connector_id}, {"error", error}});
}

}  // namespace zembra::connector_sync
