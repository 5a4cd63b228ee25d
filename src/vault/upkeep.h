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
#include "records/replication.h"
#include "util/result.h"

namespace zembra::vault {

// Revives, then adds; a failure of the second statement leaves the revivals in place.
Result<std::uint64_t> reset_embeddings(const db::DbPool& pool);

// The one record of an exchanged document, for the export and for a peer's list received here.
using records::RemoteDocument;
std::string serialize_remote_documents(const std::vector<RemoteDocument>& docs);

// Milliseconds since 1970 of an RFC 3339 date-time with an offset ("Z" or ±hh:mm; " " or "T" between date
// and time; an optional fraction). A time without an offset is read as UTC, the way the database writes
// its own datetimes. Nothing when the text is not such a date-time.
std::optional<std::int64_t> datetime_millis(std::string_view text);
// The text upsert_vault_document stores for a document's time: "YYYY-MM-DD HH:MM:SS.mmm", UTC, which
// datetime_millis reads back exactly (times after year 9999 are written as its last millisecond).
std::string document_time_text(std::uint64_t updated_at_ms);

// Every vault_documents row, newest updated_at first, as RemoteDocument with this device's node id.
// Refused with the governor's text unless the vault is unlocked.
Result<std::vector<RemoteDocument>> sync_export(const governor::Governor& governor, const db::DbPool& pool);

// Inserts the document, or updates the row of its (source, external_id): title, content, size, hash, node
// id and updated_at from the document (indexed_at kept). updated_at is the document's own time, written
// from updated_at_ms as UTC text with milliseconds ("2025-03-14 12:34:56.789"), so a copy taken from a
// peer never looks newer than the edit it came from.
Result<void> upsert_vault_document(const db::DbPool& pool, const RemoteDocument& doc);

// The columns of a connector document (title, text, size, hash, times, keeping device) replicate as one
// row between devices: two versions of the same age are decided by the documents' conflict rule
// (sync::resolve_conflict as for knowledge-vault documents), never column by column. Set once at start,
// before the database opens.
void merge_connector_documents_as_one();

}  // namespace zembra::vault
