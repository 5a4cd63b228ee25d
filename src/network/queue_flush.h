#pragma once
// The discovery flush: when discovery resolves a master record, the offline queue is replayed to that
// master (at most once a minute for each master) and the UI hears "SYNC_RESTORED". Only a master at the address of a peer of this
// organisation receives the queue; any other host that announces itself as master gets nothing.
//
//   hooks.on_master_resolved = network::discovery_flush_hook({.events = sink, .flush = f, .is_peer = p});
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "network/heartbeat.h"
#include "platform/events.h"
#include "records/sync_peer.h"
#include "util/result.h"

namespace zembra::network {

// Replays the offline queue to the master URL; nothing when a flush is running already (that one replays
// the queue).
using DiscoveryFlush =
    std::function<asio::awaitable<std::optional<Result<FlushReport>>>(const std::string& master_url)>;

// One discovery flush: a report gives "SYNC_RESTORED" {"discarded","failed","master_url","replayed"} to
// every window (three zeros included); an error prints "[mDNS] offline-queue flush failed: {}" on
// standard error; a flush that did not run (another was running) does neither.
asio::awaitable<void> flush_queue_to_master(platform::EventSink* events, DiscoveryFlush flush, std::string master_url);

// The address part of a master URL made by master_url_of: "http://10.0.0.5:3002" -> "10.0.0.5",
// "http://[fe80::1]:3002" -> "fe80::1".
std::string master_url_address(std::string_view url);

// True when a peer of the map (not this node itself) has `address` as its host address.
bool has_peer_at(const std::map<std::string, records::SyncPeer>& peers, std::string_view address);

// The least time between two discovery flushes to one master: a master record is resolved again and again
// (each announcement, each answer), and anyone can announce one.
inline constexpr std::chrono::seconds kDiscoveryFlushPace{60};

struct DiscoveryFlushOptions {
  platform::EventSink* events = nullptr;
  DiscoveryFlush flush;
  // Whether the master's address is a peer of this organisation.
  std::function<bool(const std::string& address)> is_peer;
  std::chrono::nanoseconds pace = kDiscoveryFlushPace;
};

// The on_master_resolved hook of discovery: checks the address, then starts flush_queue_to_master as a
// detached task on the shared runtime, at most once per `pace` for each master URL (a resolution inside
// it starts nothing); a master that is no peer gets "[mDNS] offline-queue flush skipped: {} is not a peer
// of this organisation" on standard error and nothing else.
std::function<void(const std::string& master_url)> discovery_flush_hook(DiscoveryFlushOptions options);

}  // namespace zembra::network
