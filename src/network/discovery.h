#pragma once
// LAN discovery: the process's mDNS daemon, the browse of the program's service type, the map of every
// service resolved so far, the "node-discovered" event, and the announcement of this node as master.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "network/choose_master.h"
#include "network/mdns/daemon.h"
#include "platform/events.h"
#include "util/result.h"

namespace zembra::network {

inline constexpr std::string_view kServiceType = "_zembra._tcp.local.";
inline constexpr std::string_view kMasterInstance = "zembra-master";
inline constexpr std::string_view kMasterHost = "zembra-master.local.";
// The port a promoted node announces for its master service.
inline constexpr std::uint16_t kMasterPort = 3002;

// This node's discovery tag (util::org_key::discovery_tag of its organisation id), or none while no
// organisation is known. Records are taken for this organisation's only when they carry it.
using OwnTag = std::function<std::optional<std::string>()>;

// The map of resolved records behind its lock; readers hold the lock only to scan and copy.
struct SharedServiceMap {
  std::mutex mu;
  ServiceMap map;
  OwnTag own_tag;  // set by set_own_tag, before discovery starts
};

// The slot of the process's daemon, filled once by the browser task.
struct DaemonSlot {
  std::mutex mu;
  std::shared_ptr<mdns::Daemon> daemon;
};

// The discovery handle, kept in AppState for the life of the process.
struct LanDiscovery {
  std::shared_ptr<DaemonSlot> daemon = std::make_shared<DaemonSlot>();
  std::shared_ptr<SharedServiceMap> services = std::make_shared<SharedServiceMap>();
  std::atomic<bool> is_master{false};  // set by a successful register_master_service, never reset
};

// How much the service map and the event stream take from the network.
struct MapLimits {
  std::size_t max_services = 256;  // entries in the map; a further name is not stored (but see below)
  // A record that left the network (its goodbye, or its lifetime ran out) stays this long, then goes.
  std::chrono::nanoseconds keep_after_removal = std::chrono::hours(1);
  std::size_t events_per_minute = 120;  // "node-discovered" events; more are held back and counted
  std::size_t master_hooks_per_minute = 10;  // on_master_resolved calls (each may start a flush)
};

// What discovery gives to the rest of the program.
struct DiscoveryHooks {
  platform::EventSink* events = nullptr;
  // Called on the listener's thread for each resolved master record that has an address, with its
  // master URL (the offline queue's flush attaches here). Must not block for long.
  std::function<void(const std::string& master_url)> on_master_resolved;
  // Creates the daemon (tests give a stand-in); empty: mdns::Daemon::create() with the environment's
  // interfaces.
  std::function<Result<std::shared_ptr<mdns::Daemon>>()> create_daemon;
  MapLimits limits{};
};

// A handle with no daemon, an empty map and is_master false.
std::shared_ptr<LanDiscovery> new_service_map();

// Where the master lookup, the master announcement and the discovery flush take this node's tag from.
void set_own_tag(SharedServiceMap& services, OwnTag own_tag);
// The tag now, or none (no source, or no organisation yet). Not under the map's lock.
std::optional<std::string> own_tag(SharedServiceMap& services);

// Starts run_mdns_browser as a detached task on the shared runtime and returns at once.
void start_discovery(const LanDiscovery& discovery, DiscoveryHooks hooks);

// The browser task: creates the daemon on the blocking pool, stores it, browses the service type and
// runs the listener on a thread of its own until the browse ends. The daemon is shut down when the
// program's end begins (platform/background.h), which ends the listener.
asio::awaitable<void> run_mdns_browser(std::shared_ptr<DaemonSlot> daemon, std::shared_ptr<SharedServiceMap> services,
                                       DiscoveryHooks hooks);

// The listener loop: for each resolved record, store it and emit "node-discovered"; a master record that
// carries this organisation's tag goes to on_master_resolved. Returns when the channel closes.
// The map is bounded (hooks.limits): a full map stores a new name only when the record carries this
// organisation's tag and an entry without it can make room; entries go `keep_after_removal` after their
// record left. At most `events_per_minute` "node-discovered" events; what was held back or not stored
// is said in one line a minute.
void run_discovery_listener(mdns::BrowseChannel& channel, SharedServiceMap& services, const DiscoveryHooks& hooks);

// Announces this node as the master on `port`: instance "zembra-master", host "zembra-master.local."
// (no addresses: the daemon answers with this node's own), TXT "version"="2.0.0", "type"="master" and
// "tag" = this organisation's tag (never the organisation id). Fails with "mDNS daemon not yet
// initialised" before the daemon, and "organisation not yet known" without a tag.
Result<void> register_master_service(LanDiscovery& discovery, std::uint16_t port);

// The URL of the chosen master record ("http://{address}:{port}", an IPv6 address in brackets,
// 127.0.0.1 for a record without addresses), or none when the map holds no master of this organisation
// (choose_master with own_tag: a record without this organisation's tag is never the master).
std::optional<std::string> master_url(const LanDiscovery& discovery);
std::optional<std::string> master_url(SharedServiceMap& services);
std::string master_url_of(const DiscoveredService& master);

// The node type of a record: its TXT "type" as text, or "unknown".
std::string node_type(const DiscoveredService& service);

// The "node-discovered" payload (keys in ascending order).
nlohmann::json node_discovered_payload(std::string_view name, const std::vector<std::string>& addresses,
                                       std::uint16_t port, std::string_view type);

// The map's form of a record the daemon resolved.
DiscoveredService to_discovered(const mdns::ServiceInfo& info);

}  // namespace zembra::network
