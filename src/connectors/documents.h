#pragma once
// Connector documents and the events of a sync.
//
// A pulled document is written with one upsert into `vault_documents` (source "connector:{id}", keyed by
// (source, external_id); a repeat replaces only title, content and indexed_at) and, in the same
// transaction, handed to the vault's own indexing path, so it can be searched and cited like a file:
//
//   auto r = connectors::upsert_connector_document(pool, vault, id, "docs/a.txt", "a.txt", text);
//   connectors::emit_sync_progress(events, id, indexed, total);
//
// The vault lives above the connectors: set-up hands its routines in as a VaultIndex.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "platform/events.h"
#include "records/record.h"
#include "records/row.h"
#include "util/result.h"

namespace zembra::connectors {

// One document a connector pulled.
struct PulledDocument {
  std::string connector_id;
  std::string external_id;  // the Drive file id, or the NAS path relative to the listing root
  std::string title;        // the file name
  std::string content;      // the extracted text
};

// The vault's indexing path as the connectors reach it. Both run inside the caller's transaction on `conn`
// and return the database's error.
struct VaultIndex {
  // Stores the document as a vault document (source_path "connector:{id}/{external id}"): unchanged
  // content adds nothing, changed content replaces the earlier live row.
  std::function<Result<void>(db::Connection& conn, const PulledDocument& doc)> add;
  // Soft-deletes every live vault document of one connector (a Drive folder switch).
  std::function<Result<void>(db::Connection& conn, std::string_view connector_id)> remove_connector;
};

// The upsert and the vault's add in one transaction: on any failure neither is kept, and the error is the
// database's text. Without `vault.add` only the upsert runs.
Result<void> upsert_connector_document(const db::DbPool& pool, const VaultIndex& vault, const PulledDocument& doc);

// Several documents in one transaction, each still all or none under a savepoint of its own: the result for
// each document, in order, is what upsert_connector_document would give it. When the shared transaction
// cannot begin or commit, each document is written again alone. One commit for many documents is what
// makes a large sync affordable: the encrypted write-ahead log pays per commit.
std::vector<Result<void>> upsert_connector_documents(const db::DbPool& pool, const VaultIndex& vault,
                                                     const std::vector<PulledDocument>& docs);

// The events of a sync, to every listener; a failed emission is dropped.
void emit_sync_start(platform::EventSink* events, const std::string& connector_id);
void emit_sync_progress(platform::EventSink* events, const std::string& connector_id, std::uint64_t indexed,
                        std::uint64_t total);
void emit_sync_complete(platform::EventSink* events, const std::string& connector_id);

// One `vault_documents` row as the vault's export to other devices reads it.
struct VaultDocumentRow {
  std::string source;
  std::string external_id;
  std::string title;
  std::string content;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string updated_at;
  bool operator==(const VaultDocumentRow&) const = default;
};
constexpr auto row_description(std::type_identity<VaultDocumentRow>) {
  using namespace records;
  return row_mapping<VaultDocumentRow>(
      RowMode::Strict, column("source", &VaultDocumentRow::source),
      column("external_id", &VaultDocumentRow::external_id), column("title", &VaultDocumentRow::title),
      column("content", &VaultDocumentRow::content), column("size_bytes", &VaultDocumentRow::size_bytes),
      column("hash_blake3", &VaultDocumentRow::hash_blake3), column("updated_at", &VaultDocumentRow::updated_at));
}

// Every row of `vault_documents`, newest `updated_at` first; the first column that cannot be read fails
// the read with the database's error.
Result<std::vector<VaultDocumentRow>> read_vault_documents(const db::DbPool& pool);

}  // namespace zembra::connectors

namespace zembra::connector_sync {

// "connector-sync-error" {connector_id, error}; a failed emission is dropped.
void emit_sync_error(platform::EventSink* events, const std::string& connector_id, const std::string& error);

}  // namespace zembra::connector_sync
