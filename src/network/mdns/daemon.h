#pragma once
// The mDNS daemon: one UDP socket on 224.0.0.251:5353 (IPv4), its own thread, the protocol engine.
// Several daemons in one process and several processes on one host each see every packet (the port is
// shared, multicast loops back).
//
//   auto daemon = mdns::Daemon::create();            // the interfaces from the environment (below)
//   (*daemon)->register_service(*record);
//   auto channel = (*daemon)->browse("_zembra._tcp.local.");
//   ... (*daemon)->shutdown();                       // goodbyes sent, browses end, channels close
//
// Interfaces: when ZEMBRA_SYNC_ADDR holds an IPv4 address (several nodes on one host), only the
// interface holding that address is used, and that address is announced. Otherwise every interface that
// is up, multicast-capable, not loopback and holds an IPv4 address, each announcing its own address.
// The interfaces are watched: they are listed again every `rescan_interval`, and a daemon that started
// before its network (no interface yet: it starts anyway and says so) or whose address changed joins the
// group there, announces its services again and queries again, on the new address.
//
// Refused input (off-link responses, records over a cap: engine.h) is logged as one line per kind per
// minute, with its count.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/mdns/engine.h"
#include "network/mdns/service.h"
#include "util/result.h"

namespace zembra::network::mdns {

struct DaemonOptions {
  std::optional<std::string> own_address;  // an IPv4 address: only the interface holding it
  Limits limits{};                          // what the engine caches at most
  std::chrono::nanoseconds rescan_interval = std::chrono::seconds(30);
  static DaemonOptions from_environment();  // ZEMBRA_SYNC_ADDR when it is IPv4 text
};

// The interfaces the options select, from the system's list (empty when none fits yet).
Result<std::vector<Interface>> select_interfaces(const DaemonOptions& options);

class Daemon {
 public:
  static Result<std::shared_ptr<Daemon>> create(DaemonOptions options = DaemonOptions::from_environment());
  ~Daemon();  // shutdown()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Hands the record to the daemon's thread, which announces it and answers for it from then on.
  Result<void> register_service(const ServiceInfo& info);
  Result<std::shared_ptr<BrowseChannel>> browse(std::string_view type, BrowseOptions options = {});
  // Sends the goodbyes, ends every browse (SearchStopped, then the channel closes) and joins the thread.
  // Idempotent; not from a browse channel's consumer while it holds nothing else (it does not block on it).
  void shutdown();

  // The interfaces in use now.
  std::vector<Interface> interfaces() const;

 private:
  struct Impl;
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembra::network::mdns
