#pragma once
// The sync service: this node's row in `sync_peers`, its mDNS record (instance = node id, TXT the
// organisation's discovery tag and node_id, port 47321) on a daemon of its own, and the browse that registers every node of the same
// organisation and starts one change push to it on each resolve. Runs on a thread of its own.
//
// A record alone admits nobody: a node enters the peer map and `sync_peers`, or moves to another address,
// only once a connection to that address has proved the organisation's key (the device channel's
// handshake) and stated, inside the channel, the node id the record names, over a connection that no other
// host relays (network/channel/statement.h). Only addresses of the LAN are tried (never loopback, unless this node's own sync address is
// a loopback one, nor this node's own address); at most kMaxProofsAtOnce proofs run at once and an address
// whose peer failed to prove the key is not tried again for 5 s, then 10, 20, 40 and at most kRefusedFor. The peer map holds at most kMaxPeers nodes (checked as a proved node is admitted), and
// `sync_peers` keeps at most kMaxPeerRows other nodes, none unseen for longer than kPeerRowLifetime.
//
//   peer_sync::start_sync_service(org_id, state->node_id, state, pool);   // after the activation
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "network/mdns/engine.h"
#include "network/mdns/service.h"
#include "node/node_identity.h"
#include "records/sync_peer.h"
#include "util/result.h"

namespace zembra::peer_sync {

inline constexpr std::string_view kSyncServiceType = "_zembra._tcp.local.";
inline constexpr std::chrono::seconds kEventWait{5};
inline constexpr std::chrono::seconds kDefaultRequery{15};
inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::size_t kMaxPeerRows = 256;
inline constexpr std::chrono::hours kPeerRowLifetime{24 * 30};
inline constexpr std::size_t kMaxProofsAtOnce = 8;
inline constexpr std::chrono::seconds kRefusedFor{60};
// How often an address where nothing answered (a peer still starting) is tried again before it is dropped.
inline constexpr int kProofRetries = 8;

// The service's own mDNS daemon, as the service uses it.
struct SyncMdns {
  std::function<Result<void>(const network::mdns::ServiceInfo&)> register_service;
  std::function<Result<std::shared_ptr<network::mdns::BrowseChannel>>(std::string_view type,
                                                                      network::mdns::BrowseOptions options)>
      browse;
  std::function<void()> shutdown;
};

// What a connection to an announced address showed: the organisation's key proved by the node the record
// names (as the channel states it); a peer that did not prove the key, or a connection relayed by another
// host (the address is not tried again for a while); another node of the organisation answering there (that
// record is not tried again for kRefusedFor); or nothing listening or answering in time.
enum class ProofOutcome { Proved, NoKey, OtherNode, Unreachable };

// One push the service starts: to `peer` (its node id, address and port), with what the push needs.
struct PushTarget {
  std::string peer_node_id;
  std::string host;
  std::uint16_t port = 0;
  std::string org_id;
  std::string node_id;
  db::DbPool pool;
  std::shared_ptr<Guarded<std::optional<std::int64_t>>> last_sync_at;
};

struct SyncServiceOptions {
  std::function<Result<SyncMdns>()> start_daemon;                // empty: a real daemon (ZEMBRA_SYNC_ADDR)
  std::function<std::optional<std::string>()> host_name;        // empty: the system's host name
  std::function<void(PushTarget)> start_push;                   // empty: push_changes_to_peer, detached
  // Proves that host:port holds the organisation's key and is the node `node_id` (the node the record
  // names); empty: a channel handshake and statement on the shared runtime.
  std::function<std::shared_future<ProofOutcome>(const std::string& host, std::uint16_t port,
                                                 const std::string& node_id)>
      prove;
  std::optional<std::string> own_address;                       // nullopt: tcp_sync::sync_bind_address()
  std::function<bool()> stopping;                               // empty: the program's end has begun
  std::function<void(std::chrono::nanoseconds)> pause;          // empty: the real clock's sleep
  std::chrono::nanoseconds wait = kEventWait;
  std::chrono::nanoseconds requery = requery_interval();        // the browse's fixed re-query period
  std::chrono::nanoseconds closed_pause = kEventWait;           // per turn once the browse has ended

  // ZEMBRA_SYNC_REQUERY_SECS when it holds a positive whole number, else 15 s.
  static std::chrono::nanoseconds requery_interval();
};

// Writes one `sync_peers` row; on a conflict the row keeps its org_id and is_self.
Result<void> upsert_peer(const db::DbPool& pool, const records::SyncPeer& peer);

// Drops the rows of other nodes unseen since `now` - kPeerRowLifetime, then all but the kMaxPeerRows most
// recently seen.
Result<void> prune_peers(const db::DbPool& pool, std::int64_t now);

// Whether a peer at `address` may be contacted by a node whose own sync address is `own`: an address of
// the LAN (IPv4 10/8, 172.16/12, 192.168/16, 169.254/16 or the /24 of `own`; IPv6 link-local or
// unique-local), never `own` itself; loopback (127/8) only when `own` is loopback too, as when several
// devices share one host.
bool contactable_address(const std::string& address, const std::string& own);

// The service body: returns only when discovery cannot start, or at the program's end.
void run_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                      db::DbPool pool, SyncServiceOptions options = {});

// run_sync_service on a thread of its own (joined at the program's end).
void start_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                        db::DbPool pool);

// ---- status and peers (the commands get_sync_status and get_sync_peers)

// The status as JSON; a synced status shows the current last_sync_at.
std::string get_sync_status(const PeerSyncState& state);
// Every peer of the map, by node id.
std::vector<records::SyncPeer> collect_peers(const PeerSyncState& state);
std::string get_sync_peers(const PeerSyncState& state);

}  // namespace zembra::peer_sync
