#pragma once
// One peer of this node's organisation as the sync service knows it (also a `sync_peers` row), and the
// sync status shown to the user, with their JSON forms.
//
//   std::string text = records::status_json(records::PeerSyncStatus{records::SyncAlone{"n1"}});
//   // {"status":"alone","node_id":"n1"}
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zembra::records {

struct SyncPeer {
  std::string node_id;
  std::string org_id;
  std::optional<std::string> display_name;  // the full service name of the peer's mDNS record
  std::optional<std::string> host_addr;     // one address of the peer, as text
  std::optional<std::int64_t> port;         // the peer's TCP sync port
  std::int64_t last_seen_at = 0;            // Unix seconds
  bool is_self = false;
  bool operator==(const SyncPeer&) const = default;
};

// The sync status of this node.
struct SyncDisabled {  // the sync service has not been started in this run
  bool operator==(const SyncDisabled&) const = default;
};
struct SyncInitialising {  // started, not yet browsing
  bool operator==(const SyncInitialising&) const = default;
};
struct SyncAlone {  // browsing, no peer known
  std::string node_id;
  std::string reason;  // why, in words; empty: none known
  bool operator==(const SyncAlone&) const = default;
};
struct SyncSynced {  // at least one peer known
  std::uint64_t peer_count = 0;
  std::string node_id;
  std::optional<std::int64_t> last_sync_at;  // Unix seconds of the last completed push to any peer
  bool operator==(const SyncSynced&) const = default;
};
struct SyncError {  // discovery could not start; the service has ended
  std::string node_id;
  std::string reason;
  bool operator==(const SyncError&) const = default;
};
using PeerSyncStatus = std::variant<SyncDisabled, SyncInitialising, SyncAlone, SyncSynced, SyncError>;

// {"status":"<variant>", then the variant's fields}; "synced" writes node_id, peer_count, last_sync_at;
// "alone" writes its reason only when it has one.
std::string status_json(const PeerSyncStatus& status);
// A status text of status_json with "org_id_problem" (the text given) added as its last key; unchanged
// without a problem.
std::string with_org_id_problem(std::string status_json, const std::optional<std::string>& problem);
// The peer's object, keys in field order.
std::string peer_json(const SyncPeer& peer);
// A JSON array of peer objects, in the given order.
std::string peers_json(const std::vector<SyncPeer>& peers);

}  // namespace zembra::records
