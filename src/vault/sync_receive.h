#pragma once
// A peer's vault documents merged into this device's vault_documents under the merge rule of sync/: a new
// document is written, an identical one (same hash) left alone, and two different versions decided by
// sync::resolve_conflict; every decided conflict goes to sync_conflict_log with the losing version's
// snapshot and to the UI as "sync-conflict", as does every escalation.
//
//   auto report = vault::sync_receive(governor, pool, &events, docs);   // behind the "vault_sync" check
//   std::string reply = records::to_json(*report);
//
// Blocking: one indexed lookup and at most two writes per document, statement by statement.
#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "governor/governor.h"
#include "platform/events.h"
#include "records/record.h"
#include "records/replication.h"
#include "util/result.h"

namespace zembra::vault {

struct VaultSyncReport {
  std::uint64_t received = 0;
  std::uint64_t applied = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t escalated = 0;
  bool operator==(const VaultSyncReport&) const = default;
};
constexpr auto record_description(std::type_identity<VaultSyncReport>) {
  using namespace records;
  return record<VaultSyncReport>("VaultSyncReport", field("received", &VaultSyncReport::received),
                                 field("applied", &VaultSyncReport::applied),
                                 field("kept_local", &VaultSyncReport::kept_local),
                                 field("conflicts", &VaultSyncReport::conflicts),
                                 field("escalated", &VaultSyncReport::escalated));
}

// The snapshot of a version kept in the conflict log: {"content","title"}, the content cut to its first
// 512 bytes on a character boundary.
std::string conflict_snapshot(std::string_view title, std::string_view content);

// Refused with the governor's text while the vault is locked (nothing read). A failed lookup or write
// ends the call with the database's message (documents handled before stay written); a conflict-log row
// that cannot be written is logged and the call goes on.
Result<VaultSyncReport> sync_receive(const governor::Governor& governor, const db::DbPool& pool,
                                     platform::EventSink* events, const std::vector<records::RemoteDocument>& docs);

}  // namespace zembra::vault
