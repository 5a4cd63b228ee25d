#pragma once
// One peer of this node's organisation as the sync service knows it (also a `sync_peers` row).
#include <cstdint>
#include <optional>
#include <string>

namespace zembra::records {

struct SyncPeer {
  std::string node_id;
  std::string org_id;
  std::optional<std::string> display_name;  // the full service name of the peer's mDNS record
  std::optional<std::string> host_addr;     // one address of the peer, as text
  std::optional<std::int64_t> port;         // the peer's TCP sync port
  std::int64_t last_seen_at = 0;            // Unix seconds
  bool is_self = false;
};

}  // namespace zembra::records
