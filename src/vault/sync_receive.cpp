/*
 * Merges a peer's documents one by one into vault_documents, keyed by source and external_id. The
 * lookup of the local row decides the path: no row means a plain write, equal hashes mean no
 * write, and otherwise both versions become SyncEntity values for sync::resolve_conflict. Its
 * outcome picks the write, the counters and the reporting, in that order, so a conflict is
 * announced only once the winning version is in place. Both sides get their snapshot before the
 * write, while the local text can still be read.
 */
#include "vault/sync_receive.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "sync/conflict.h"
#include "util/utf8.h"
#include "vault/node_id.h"
#include "vault/upkeep.h"

namespace zembra::vault {
namespace {

// Counted in bytes, not characters: in text of three-byte characters the limit falls inside the
// 171st, so 170 of them (510 bytes) are kept.
constexpr std::size_t kSnapshotBytes = 512;

void emit_conflict(platform::EventSink* events, const std::string& entity_id, std::string_view resolution) {
  // Without an event sink the merge runs the same, only the UI hears nothing.
  if (events == nullptr) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["data_type"] = sync::data_type_text(sync::SyncDataType::KnowledgeVault);
  payload["entity_id"] = entity_id;
  payload["resolution"] = resolution;
  // A throwing sink must not end the merge: the documents after this one would stay unhandled.
  try {
    events->emit_all("sync-conflict", payload);
  } catch (...) {
  }
}

// The record's event, then its row; a row that cannot be written is only logged.
void log_conflict(const db::DbPool& pool, platform::EventSink* events, const records::RemoteDocument& doc,
                  const sync::SyncEntity& local, const sync::SyncEntity& remote,
                  const sync::ConflictResolution& outcome) {
  // An outcome that yields no record leaves neither an event nor a row.
  const auto record = sync::build_conflict_record(local, remote, sync::SyncDataType::KnowledgeVault, outcome);
  if (!record) return;
  emit_conflict(events, record->entity_id, record->resolution_rule);
  // SQLite integers are signed 64-bit, so a time above INT64_MAX is clamped; a bare cast would
  // store it as a negative number.
  auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  auto r = pool.execute(
      "INSERT INTO sync_conflict_log (data_type, entity_id, kept_node_id, discarded_node_id, kept_updated_at_ms, "
      "disc_updated_at_ms, resolution_stage, resolution_rule, discarded_payload) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {std::string(sync::data_type_text(record->data_type)), record->entity_id, record->kept_node_id,
       record->discarded_node_id, as_int(record->kept_updated_at_ms), as_int(record->disc_updated_at_ms),
       static_cast<std::int64_t>(record->resolution_stage), record->resolution_rule, record->discarded_payload});
  if (!r) log::warn("vault", "[vault_sync] Failed to write conflict log for {}: {}", doc.entity_id, r.error().message);
}

}  // namespace

std::string conflict_snapshot(std::string_view title, std::string_view content) {
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["content"] = std::string(content.substr(0, utf8::floor_char_boundary(content, kSnapshotBytes)));
  snapshot["title"] = std::string(title);
  // With the replace handler invalid UTF-8 in a title or content becomes U+FFFD; the default
  // handler would throw out of the merge.
  return snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<VaultSyncReport> sync_receive(const governor::Governor& governor, const db::DbPool& pool,
                                     platform::EventSink* events, const std::vector<records::RemoteDocument>& docs) {
  // 1-2. The governor, then this node's id.
  if (auto allowed = governor::check_tool_access(governor, "vault_sync"); !allowed)
    return std::unexpected(allowed.error());
  auto node_id = get_or_create_node_id(pool);
  if (!node_id) return std::unexpected(node_id.error());
  // 3.
  VaultSyncReport report;
  // When the call succeeds, received equals applied + kept_local + escalated, as each document
  // lands in exactly one of them. The conflicts counter overlaps the first two and is not part of
  // that sum.
  report.received = docs.size();
  // 4. One document at a time, in the order given.
  for (const records::RemoteDocument& doc : docs) {
    // The local title and content come with the lookup: a local version that loses keeps its snapshot.
    auto row = pool.query_row(
        "SELECT size_bytes, hash_blake3, updated_at, title, content FROM vault_documents "
        "WHERE source = ?1 AND external_id = ?2",
        {doc.source, doc.external_id});
    // Two layers: the outer result is the query's success, the inner optional tells whether a row
    // was found.
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      if (auto w = upsert_vault_document(pool, doc); !w) return std::unexpected(w.error());
      ++report.applied;
      continue;
    }
    const db::Row& r = **row;
    const std::optional<std::string> local_hash = r[1].as_optional_text();
    // Both hashes must be present. If either is missing the versions count as different and go to
    // the resolver, even when their text is equal.
    if (local_hash && doc.hash_blake3 && *local_hash == *doc.hash_blake3) {
      ++report.kept_local;
      continue;
    }
    sync::SyncEntity local;
    if (auto size = r[0].as_optional_int()) local.size_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
    local.hash_blake3 = local_hash;
    local.node_id = *node_id;
    local.entity_id = doc.entity_id;
    local.payload = conflict_snapshot(r[3].as_text(), r[4].as_text());
    // A date that cannot be read, or one before 1970, counts as 0.
    local.updated_at_ms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(datetime_millis(r[2].as_text()).value_or(0), 0));

    sync::SyncEntity remote;
    remote.size_bytes = doc.size_bytes;
    remote.node_id = doc.node_id;
    remote.entity_id = doc.entity_id;
    remote.hash_blake3 = doc.hash_blake3;
    remote.payload = conflict_snapshot(doc.title, doc.content);
    remote.updated_at_ms = doc.updated_at_ms;

    const sync::ConflictResolution outcome = sync::resolve_conflict(local, remote, sync::SyncDataType::KnowledgeVault);
    if (std::holds_alternative<sync::TakeRemote>(outcome)) {
      if (auto w = upsert_vault_document(pool, doc); !w) return std::unexpected(w.error());
      ++report.applied;
      ++report.conflicts;
      log_conflict(pool, events, doc, local, remote, outcome);
    } else if (const auto* keep = std::get_if<sync::KeepLocal>(&outcome)) {
      ++report.kept_local;
      // The rule's wording matters here: one containing "identical" means there was nothing to
      // decide, so the document counts as kept but not as a conflict.
      if (keep->rule.find("identical") != std::string::npos) continue;
      ++report.conflicts;
      log_conflict(pool, events, doc, local, remote, outcome);
    } else if (std::holds_alternative<sync::Escalate>(outcome)) {
      // An escalation leaves the local row untouched and writes no log row; the event and the
      // counter are its only traces.
      ++report.escalated;
      emit_conflict(events, doc.entity_id, "escalated — admin review required");
    } else {
      if (auto w = upsert_vault_document(pool, doc); !w) return std::unexpected(w.error());
      ++report.applied;
    }
  }
  return report;
}

}  // namespace zembra::vault
