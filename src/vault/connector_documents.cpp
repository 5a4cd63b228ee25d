#include "vault/connector_documents.h"

#include <fmt/format.h>

#include "records/connectors.h"
#include "util/blake3.h"
#include "util/utf8.h"
#include "vault/chunking.h"
#include "vault/index_folder.h"

namespace zembra::vault {

std::string connector_source_path(std::string_view connector_id, std::string_view external_id) {
  return fmt::format("{}{}/{}", records::kConnectorSourcePrefix, connector_id, external_id);
}

Result<void> index_connector_document(db::Connection& conn, const connectors::PulledDocument& doc) {
  const std::string source_path = connector_source_path(doc.connector_id, doc.external_id);
  // The identity of a pulled document is its place and its text: the same text live elsewhere (a folder's
  // file, another connector's) is another document, and each keeps its own row in search.
  const std::string hash = util::blake3_hex(source_path + '\n' + doc.content);
  auto node = conn.query_value("SELECT value FROM config WHERE key = 'node_id'");
  if (!node) return std::unexpected(node.error());
  const std::string node_id = *node ? (**node).as_text() : std::string();
  // Only this device's rows: the documents of another device's connectors are that device's.
  auto live = conn.query_row(
      "SELECT id, hash_blake3 FROM documents WHERE source_path = ?1 AND is_deleted = FALSE AND indexed_by_node_id = ?2",
      {source_path, node_id});
  if (!live) return std::unexpected(live.error());
  if (*live) {
    if ((**live)[1].as_text() == hash) return {};
    if (auto r = conn.execute("UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                              {(**live)[0].as_int()});
        !r)
      return std::unexpected(r.error());
  }
  if (utf8::trim(doc.content).empty()) return {};

  // This place's earlier row with the same text (soft-deleted when the text changed, or the connector's
  // folder switched) comes back instead of a new one.
  auto same = conn.query_row("SELECT id FROM documents WHERE hash_blake3 = ?1 AND indexed_by_node_id = ?2", {hash, node_id});
  if (!same) return std::unexpected(same.error());
  std::optional<std::int64_t> revive;
  if (*same) revive = (**same)[0].as_int();
  auto stored = write_document_rows(conn, revive, source_path, doc.title, static_cast<std::int64_t>(doc.content.size()),
                                    hash, node_id, chunk_text(doc.content));
  if (!stored) return std::unexpected(stored.error());
  return {};
}

Result<void> remove_connector_documents(db::Connection& conn, std::string_view connector_id) {
  const std::string prefix = connector_source_path(connector_id, "");
  auto r = conn.execute(
      "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP\n"
      "WHERE is_deleted = FALSE AND substr(source_path, 1, length(?1)) = ?1",
      {prefix});
  if (!r) return std::unexpected(r.error());
  return {};
}

connectors::VaultIndex connector_vault_index() {
  return {.add = index_connector_document, .remove_connector = remove_connector_documents};
}

}  // namespace zembra::vault
