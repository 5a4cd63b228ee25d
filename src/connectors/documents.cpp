#include "connectors/documents.h"

#include <nlohmann/json.hpp>

namespace zembra::connectors {
namespace {

void emit(platform::EventSink* events, std::string_view name, const nlohmann::ordered_json& payload) {
  if (events == nullptr) return;
  try {
    events->emit_text(name, payload.dump(), true);
  } catch (...) {
  }
}

}  // namespace

Result<void> upsert_connector_document(const db::DbPool& pool, const VaultIndex& vault, const PulledDocument& doc) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*conn)->execute(
          "INSERT INTO vault_documents (source, external_id, title, content, indexed_at)\n"
          "VALUES ('connector:'||?1, ?2, ?3, ?4, datetime('now'))\n"
          "ON CONFLICT(source, external_id) DO UPDATE SET\n"
          "  title = excluded.title, content = excluded.content, indexed_at = excluded.indexed_at",
          {doc.connector_id, doc.external_id, doc.title, doc.content});
      !r)
    return std::unexpected(r.error());
  if (vault.add)
    if (auto r = vault.add(**conn, doc); !r) return std::unexpected(r.error());
  return tx->commit();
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
  connectors::emit(events, "connector-sync-error",
                   nlohmann::ordered_json{{"connector_id", connector_id}, {"error", error}});
}

}  // namespace zembra::connector_sync
