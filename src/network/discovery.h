#pragma once
// LAN discovery: the process's mDNS daemon, the browse of the program's service type, the map of every
// service resolved so far, the "node-discovered" event, and the announcement of this node as master.
#include <atomic>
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

// The map of resolved records behind its lock; readers hold the lock only to scan and copy.
struct SharedServiceMap {
  std::mutex mu;
  ServiceMap map;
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

// What discovery gives to the rest of the program.
struct DiscoveryHooks {
  platform::EventSink* events = nullptr;
  // Called on the listener's thread for each resolved master record that has an address, with its
  // master URL (the offline queue's flush attaches here). Must not block for long.
  std::function<void(const std::string& master_url)> on_master_resolved;
  // Creates the daemon (tests give a stand-in); empty: mdns::Daemon::create() with the environment's
  // interfaces.
  std::function<Result<std::shared_ptr<mdns::Daemon>>()> create_daemon;
};

// A handle with no daemon, an empty map and is_master false.
std::shared_ptr<LanDiscovery> new_service_map();

// Starts run_mdns_browser as a detached task on the shared runtime and returns at once.
void start_discovery(const LanDiscovery& discovery, DiscoveryHooks hooks);

// The browser task: creates the daemon on the blocking pool, stores it, browses the service type and
// runs the listener on a thread of its own until the browse ends. The daemon is shut down when the
// program's end begins (platform/background.h), which ends the listener.
asio::awaitable<void> run_mdns_browser(std::shared_ptr<DaemonSlot> daemon, std::shared_ptr<SharedServiceMap> services,
                                       DiscoveryHooks hooks);

// The listener loop: for each resolved record, store it and emit "node-discovered"; returns when the
// channel closes.
void run_discovery_listener(mdns::BrowseChannel& channel, SharedServiceMap& services, const DiscoveryHooks& hooks);

// Announces this node as the master on `port`: instance "zembra-master", host "zembra-master.local."
// (no addresses: the daemon answers with this node's own), TXT "version"="2.0.0", "type"="master".
Result<void> register_master_service(LanDiscovery& discovery, std::uint16_t port);

// The URL of the chosen master record ("http://{address}:{port}", an IPv6 address in brackets,
// 127.0.0.1 for a record without addresses), or none when the map holds no master.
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
