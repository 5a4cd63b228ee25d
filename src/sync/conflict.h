#pragma once
// The merge rule for two versions of one replicated entity, and the conflict-log record of a decision.
// Both functions are pure.
//
//   auto outcome = sync::resolve_conflict(local, remote, sync::SyncDataType::KnowledgeVault);
//   if (auto rec = sync::build_conflict_record(local, remote, type, outcome)) ... insert into sync_conflict_log
//
// Order of the rule (the first step that applies decides): escalation prefixes of the local entity id
// ("connector_config:", "org_settings:"), chat history appended, last writer wins when the times are more
// than 100 ms apart, then for vault documents the larger size, equal hashes as duplicates, the
// later-sorting hash, a hash over none, and without hashes the later-sorting node id and then the later
// time; for settings the later-sorting node id and, for one node, the later time. The rule is symmetric:
// both sides of a conflict, each applying it with itself as local, keep the same version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zembra::sync {

enum class SyncDataType : std::uint8_t { ChatHistory = 0, Settings = 1, KnowledgeVault = 2 };

// "chat_history", "settings", "knowledge_vault": the text stored in the conflict log.
std::string_view data_type_text(SyncDataType type);

// One version of an entity as the rule sees it.
struct SyncEntity {
  std::optional<std::uint64_t> size_bytes;
  std::string node_id;
  std::string entity_id;
  std::optional<std::string> hash_blake3;
  std::optional<std::string> payload;  // snapshot kept in the log when this version loses
  std::uint64_t updated_at_ms = 0;
};

// Stages: 1 last writer wins (with the settings tie-break), 2 content-hash dominance (with duplicates).
struct KeepLocal {
  std::uint8_t stage = 0;
  std::string rule;
  bool operator==(const KeepLocal&) const = default;
};
struct TakeRemote {
  std::uint8_t stage = 0;
  std::string rule;
  bool operator==(const TakeRemote&) const = default;
};
struct Append {
  bool operator==(const Append&) const = default;
};
struct Escalate {
  std::string rule;
  bool operator==(const Escalate&) const = default;
};
using ConflictResolution = std::variant<KeepLocal, TakeRemote, Append, Escalate>;

// The data of one sync_conflict_log row.
struct ConflictRecord {
  std::string entity_id;
  std::string kept_node_id;
  std::string discarded_node_id;
  std::string resolution_rule;
  std::optional<std::string> discarded_payload;
  std::uint64_t kept_updated_at_ms = 0;
  std::uint64_t disc_updated_at_ms = 0;
  SyncDataType data_type = SyncDataType::KnowledgeVault;
  std::uint8_t resolution_stage = 0;
  bool operator==(const ConflictRecord&) const = default;
};

// Versions more than this many milliseconds apart are decided by time.
inline constexpr std::uint64_t kLwwWindowMs = 100;

ConflictResolution resolve_conflict(const SyncEntity& local, const SyncEntity& remote, SyncDataType type);

// The record of a KeepLocal or TakeRemote outcome; nothing for Append and Escalate.
std::optional<ConflictRecord> build_conflict_record(const SyncEntity& local, const SyncEntity& remote, SyncDataType type,
                                                    const ConflictResolution& outcome);

}  // namespace zembra::sync
