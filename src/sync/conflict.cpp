/*
 * Decides which of two versions of an entity survives and turns that decision into a log record.
 * resolve_conflict is a chain of early returns, so each step relies on what the earlier ones ruled
 * out, and reordering them changes results. Ties are settled by comparing values both sides hold,
 * so that two nodes with swapped arguments keep the same version. build_conflict_record then takes
 * the same two versions, in the same order, together with the outcome.
 */
#include "sync/conflict.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zembra::sync {
namespace {

// The first 8 characters of a hash, all of a shorter one.
std::string hash_head(std::string_view hash) { return std::string(utf8::first_chars(hash, 8)); }

// Byte-wise order (a prefix sorts first), independent of the sign of char.
bool sorts_after(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes from 0x80 up are negative in a signed char. Without the cast, a node with signed char
    // would rank 0xC3 below 'a' and one with unsigned char above it, and the two would pick
    // different winners.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y;
  }
  return a.size() > b.size();
}

}  // namespace

std::string_view data_type_text(SyncDataType type) {
  switch (type) {
    case SyncDataType::ChatHistory:
      return "chat_history";
    case SyncDataType::Settings:
      return "settings";
    case SyncDataType::KnowledgeVault:
      // Leaves the switch for the return below, which also gives a value outside the enum a text.
      break;
  }
  return "knowledge_vault";
}

ConflictResolution resolve_conflict(const SyncEntity& local, const SyncEntity& remote, SyncDataType type) {
  // 1. Entities that only an administrator may resolve.
  const std::string_view id = local.entity_id;
  // Only the local id is tested, so both versions must carry the same entity_id. For
  // "org_settings:42" the message names 'org_settings', the part before the colon.
  if (id.starts_with("connector_config:") || id.starts_with("org_settings:"))
    return Escalate{fmt::format("Entity type '{}' always requires admin resolution.", id.substr(0, id.find(':')))};
  // 2. Chat history is appended.
  if (type == SyncDataType::ChatHistory) return Append{};
  // 3. Last writer wins.
  const std::uint64_t l = local.updated_at_ms, r = remote.updated_at_ms;
  // Subtracts the smaller from the larger, since an unsigned difference would wrap around instead
  // of going negative.
  const std::uint64_t d = l > r ? l - r : r - l;
  // A distance of exactly 100 is still a tie: times 1000 and 1100 go on to the steps below, 1000
  // and 1101 are decided here.
  if (d > kLwwWindowMs) {
    if (r > l) return TakeRemote{1, fmt::format("LWW: remote {}ms newer (local={}, remote={})", d, l, r)};
    return KeepLocal{1, fmt::format("LWW: local {}ms newer (local={}, remote={})", d, l, r)};
  }
  // 4. Vault documents: content-hash dominance.
  if (type == SyncDataType::KnowledgeVault) {
    // An unknown size counts as 0 and so loses to any non-empty version; two unknown sizes tie and
    // go on to the hashes.
    const std::uint64_t ls = local.size_bytes.value_or(0), rs = remote.size_bytes.value_or(0);
    if (rs > ls) return TakeRemote{2, fmt::format("Content-Hash Dominance: remote larger ({} > {} bytes)", rs, ls)};
    if (rs < ls) return KeepLocal{2, fmt::format("Content-Hash Dominance: local larger ({} > {} bytes)", ls, rs)};
    // Both sides must reach the same winner from their own view, so every tie below is broken by
    // something both sides see alike: a known hash before an absent one, then the node id, then the time.
    if (local.hash_blake3 && remote.hash_blake3 && *local.hash_blake3 == *remote.hash_blake3)
      return KeepLocal{2, "Duplicate: both versions are byte-for-byte identical — no conflict."};
    if (local.hash_blake3 && !remote.hash_blake3)
      return KeepLocal{2, fmt::format("Content-Hash Dominance: only the local version has a hash ({})",
                                      hash_head(*local.hash_blake3))};
    if (!local.hash_blake3 && remote.hash_blake3)
      return TakeRemote{2, fmt::format("Content-Hash Dominance: only the remote version has a hash ({})",
                                       hash_head(*remote.hash_blake3))};
    // One-sided hashes have returned above, so a missing local hash means both are missing.
    if (!local.hash_blake3) {
      if (remote.node_id != local.node_id) {
        if (sorts_after(remote.node_id, local.node_id))
          return TakeRemote{2, fmt::format("Content-Hash Dominance: no hashes; remote node_id '{}' sorts after local '{}'",
                                           remote.node_id, local.node_id)};
        return KeepLocal{2, fmt::format("Content-Hash Dominance: no hashes; local node_id '{}' sorts after remote '{}'",
                                        local.node_id, remote.node_id)};
      }
      if (r > l) return TakeRemote{2, fmt::format("Content-Hash Dominance: no hashes; remote {}ms newer", d)};
      if (r < l) return KeepLocal{2, fmt::format("Content-Hash Dominance: no hashes; local {}ms newer", d)};
      return KeepLocal{2, "Duplicate: the same node's version at the same time — no conflict."};
    }
    // Both hashes are present and different from here on, so sorts_after holds in exactly one
    // direction. The messages show 8 characters, which can look alike although the full hashes
    // decide.
    const std::string& lh = *local.hash_blake3;
    const std::string& rh = *remote.hash_blake3;
    if (sorts_after(rh, lh))
      return TakeRemote{2, fmt::format("Content-Hash Dominance: remote hash sorts later ({} > {})", hash_head(rh),
                                       hash_head(lh))};
    return KeepLocal{2, fmt::format("Content-Hash Dominance: local hash sorts later ({} > {})", hash_head(lh),
                                    hash_head(rh))};
  }
  // 5. Settings: the later-sorting node id; for equal ids the later time, then the local version (the
  // same node's version at the same time is one version).
  if (remote.node_id == local.node_id && r != l) {
    if (r > l) return TakeRemote{1, fmt::format("Settings LWW tie: same node_id '{}', remote {}ms newer", local.node_id, d)};
    return KeepLocal{1, fmt::format("Settings LWW tie: same node_id '{}', local {}ms newer", local.node_id, d)};
  }
  // Equal ids get here only with equal times; sorts_after is then false and the local version
  // stays.
  if (sorts_after(remote.node_id, local.node_id))
    return TakeRemote{1, fmt::format("Settings LWW tie: remote node_id '{}' sorts after local '{}'", remote.node_id,
                                     local.node_id)};
  return KeepLocal{1, fmt::format("Settings LWW tie: local node_id '{}' sorts after remote '{}'", local.node_id,
                                  remote.node_id)};
}

std::optional<ConflictRecord> build_conflict_record(const SyncEntity& local, const SyncEntity& remote, SyncDataType type,
                                                    const ConflictResolution& outcome) {
  auto make = [&](const SyncEntity& kept, const SyncEntity& lost, std::uint8_t stage, const std::string& rule) {
    return ConflictRecord{.entity_id = local.entity_id,
                          .kept_node_id = kept.node_id,
                          .discarded_node_id = lost.node_id,
                          .resolution_rule = rule,
                          .discarded_payload = lost.payload,
                          .kept_updated_at_ms = kept.updated_at_ms,
                          .disc_updated_at_ms = lost.updated_at_ms,
                          .data_type = type,
                          .resolution_stage = stage};
  };
  // The outcome names sides, not nodes, so the arguments must be those given to resolve_conflict;
  // swapped, the surviving payload would be logged as the discarded one. A duplicate is a
  // KeepLocal too and yields a record.
  if (const auto* k = std::get_if<KeepLocal>(&outcome)) return make(local, remote, k->stage, k->rule);
  if (const auto* t = std::get_if<TakeRemote>(&outcome)) return make(remote, local, t->stage, t->rule);
  return std::nullopt;
}

}  // namespace zembra::sync
