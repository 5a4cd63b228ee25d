#pragma once
// Where the organisation's state can be taken over from before a master handover: the peers discovered
// on the LAN (each asked when it last synchronised) and the escrow sources the configuration names,
// best first. Never fails and changes nothing.
//
//   auto list = admin::admin_get_recovery_sources(pool, state.discovery);
//   std::string json = records::to_json(co_await std::move(list));
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "admin/peer_request.h"
#include "db/pool.h"
#include "network/discovery.h"
#include "records/record.h"

namespace zembra::admin {

struct RecoverySource {
  std::string id;            // the service name, "nas_escrow" or "cloud_escrow"
  std::string display_name;
  std::string kind;          // "replica", "nas_escrow" or "cloud_escrow"
  std::optional<std::string> address;       // a peer's base URL
  std::optional<std::string> last_sync_at;  // a peer's own answer
  bool recommended = false;  // only the first of the list
  bool operator==(const RecoverySource&) const = default;
};
constexpr auto record_description(std::type_identity<RecoverySource>) {
  using namespace records;
  return record<RecoverySource>("RecoverySource", field("id", &RecoverySource::id),
                                field("display_name", &RecoverySource::display_name),
                                field("kind", &RecoverySource::kind), field("address", &RecoverySource::address),
                                field("last_sync_at", &RecoverySource::last_sync_at),
                                field("recommended", &RecoverySource::recommended));
}

// A discovered peer that can serve as a source, as noted under the map's lock.
struct PeerCandidate {
  std::string name;
  std::string address;  // "http://{first address}:{port}", 127.0.0.1 for a service without addresses
};

// The services whose TXT "type" is "replica" or "unknown", or that have none, in the map's order. Holds
// the map's lock only while it copies them.
std::vector<PeerCandidate> recovery_candidates(network::SharedServiceMap& services);

// The base URL of a discovered service (the handover pulls from the same address the list shows).
std::string peer_base_address(const network::DiscoveredService& service);

// The member `last_sync_at` of a 2xx reply whose body is a JSON object, when it is a string; else none.
std::optional<std::string> last_sync_at_of(const Result<PeerReply>& reply);

// Stable: records with a time first, larger texts (byte order) first; then marks the first recommended.
void rank_recovery_sources(std::vector<RecoverySource>& sources);

// The list: peers asked one after another (GET {address}/api/v1/sync/status over the organisation's
// channel, with `requests.credentials`; a peer that does not prove the key has no time), then the NAS escrow when
// "nas_escrow_path" is set, then the cloud escrow when "cloud_session_token" is set (its value is never
// used), ranked.
asio::awaitable<std::vector<RecoverySource>> admin_get_recovery_sources(db::DbPool pool,
                                                                        std::shared_ptr<network::LanDiscovery> discovery,
                                                                        PeerRequests requests = {});

}  // namespace zembra::admin
