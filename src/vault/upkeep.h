#pragma once
// Repairs and exchange of the vault's documents:
//   - reset_embeddings: documents that were indexed but miss a vector for some chunk go back to the task queue
//     (their finished EMBED_DOCUMENT tasks revived, a new pending task for those with none waiting); the
//     task queue embeds them as usual.
//   - sync_export / upsert_vault_document: the connector documents (vault_documents) handed to a peer as
//     RemoteDocument records stamped with this device's node id, and a peer's document stored here.
//
//   auto n = vault::reset_embeddings(pool);             // tasks revived + tasks added
//   auto docs = vault::sync_export(governor, pool);     // behind the governor's "vault_sync" check
//
// Database failures come back as the database's own message. All blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "governor/governor.h"
#include "records/record.h"
#include "util/result.h"

namespace zembra::vault {

// Revives, then adds; a failure of the second statement leaves the revivals in place.
Result<std::uint64_t> reset_embeddings(const db::DbPool& pool);

struct RemoteDocument {
  std::string node_id;
  std::string entity_id;  // source ":" external_id
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string source;
  std::string external_id;
  std::string title;
  std::string content;
  bool operator==(const RemoteDocument&) const = default;
};
constexpr auto record_description(std::type_identity<RemoteDocument>) {
  using namespace records;
  return record<RemoteDocument>(
      "RemoteDocument", field("node_id", &RemoteDocument::node_id), field("entity_id", &RemoteDocument::entity_id),
      field("updated_at_ms", &RemoteDocument::updated_at_ms), field("size_bytes", &RemoteDocument::size_bytes),
      field("hash_blake3", &RemoteDocument::hash_blake3), field("source", &RemoteDocument::source),
      field("external_id", &RemoteDocument::external_id), field("title", &RemoteDocument::title),
      field("content", &RemoteDocument::content));
}
std::string serialize_remote_documents(const std::vector<RemoteDocument>& docs);

// Milliseconds since 1970 of an RFC 3339 date-time with an offset ("Z" or ±hh:mm; " " or "T" between date
// and time; an optional fraction). A time without an offset is read as UTC, the way the database writes
// its own datetimes. Nothing when the text is not such a date-time.
std::optional<std::int64_t> datetime_millis(std::string_view text);

// Every vault_documents row, newest updated_at first, as RemoteDocument with this device's node id.
// Refused with the governor's text unless the vault is unlocked.
Result<std::vector<RemoteDocument>> sync_export(const governor::Governor& governor, const db::DbPool& pool);

// Inserts the document, or updates the row of its (source, external_id): title, content, size, hash and
// node id from the document, updated_at now, indexed_at kept.
Result<void> upsert_vault_document(const db::DbPool& pool, const RemoteDocument& doc);

}  // namespace zembra::vault
