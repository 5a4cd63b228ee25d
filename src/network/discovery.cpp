#include "network/discovery.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/background.h"
#include "platform/runtime.h"

namespace zembra::network {
namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::shared_ptr<LanDiscovery> new_service_map() { return std::make_shared<LanDiscovery>(); }

DiscoveredService to_discovered(const mdns::ServiceInfo& info) {
  DiscoveredService s;
  s.fullname = info.fullname;
  s.host = info.host;
  s.addresses = info.addresses;
  s.port = info.port;
  for (const auto& e : info.txt) s.txt.emplace_back(e.key, e.value);
  return s;
}

std::string node_type(const DiscoveredService& service) {
  auto t = txt_type(service);
  return t ? std::string(*t) : std::string("unknown");
}

nlohmann::json node_discovered_payload(std::string_view name, const std::vector<std::string>& addresses,
                                       std::uint16_t port, std::string_view type) {
  // nlohmann::json keeps object keys sorted: "addresses", "name", "port", "type".
  nlohmann::json j = nlohmann::json::object();
  j["addresses"] = addresses;
  j["name"] = name;
  j["port"] = port;
  j["type"] = type;
  return j;
}

std::string master_url_of(const DiscoveredService& master) {
  if (master.addresses.empty()) return fmt::format("http://127.0.0.1:{}", master.port);
  const std::string& a = master.addresses.front();
  if (a.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", a, master.port);
  return fmt::format("http://{}:{}", a, master.port);
}

std::optional<std::string> master_url(SharedServiceMap& services) {
  std::optional<DiscoveredService> chosen;
  {
    std::lock_guard lock(services.mu);
    if (const DiscoveredService* m = choose_master(services.map)) chosen = *m;
  }
  if (!chosen) return std::nullopt;
  return master_url_of(*chosen);
}

std::optional<std::string> master_url(const LanDiscovery& discovery) { return master_url(*discovery.services); }

void run_discovery_listener(mdns::BrowseChannel& channel, SharedServiceMap& services, const DiscoveryHooks& hooks) {
  while (auto event = channel.recv()) {
    const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event);
    if (resolved == nullptr) continue;
    DiscoveredService record = to_discovered(resolved->info);
    const std::string type = node_type(record);
    {
      std::lock_guard lock(services.mu);
      services.map.insert_or_assign(record.fullname, record);
    }
    if (hooks.events != nullptr) {
      try {
        hooks.events->emit_all("node-discovered",
                               node_discovered_payload(record.fullname, record.addresses, record.port, type));
      } catch (...) {
      }
    }
    if (type == "master" && !record.addresses.empty() && hooks.on_master_resolved)
      hooks.on_master_resolved(master_url_of(record));
  }
}

namespace {

// The listener's end, reported to the awaiting browser task.
using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

}  // namespace

asio::awaitable<void> run_mdns_browser(std::shared_ptr<DaemonSlot> slot, std::shared_ptr<SharedServiceMap> services,
                                       DiscoveryHooks hooks) {
  auto& rt = platform::shared_runtime();
  using Created = Result<std::shared_ptr<mdns::Daemon>>;
  // 1-3. The daemon, made on the blocking pool.
  Created created = fail("");
  try {
    // (Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
    auto creating = rt.run_blocking([factory = hooks.create_daemon]() -> Created {
      return factory ? factory() : mdns::Daemon::create();
    });
    created = co_await std::move(creating);
  } catch (const std::exception& e) {
    print_line(fmt::format("[mDNS] daemon thread panicked: {}", e.what()));
    co_return;
  } catch (...) {
    print_line("[mDNS] daemon thread panicked: unknown failure");
    co_return;
  }
  if (!created) {
    print_line(fmt::format("[mDNS] daemon init failed: {}", created.error().message));
    co_return;
  }
  // 4. Into the slot. The program's end shuts it down: goodbyes go out and the listener's channel closes.
  {
    std::lock_guard lock(slot->mu);
    slot->daemon = *created;
  }
  platform::background().on_stop([weak = std::weak_ptr<mdns::Daemon>(*created)] {
    if (auto d = weak.lock()) d->shutdown();
  });
  // 5. The browse.
  std::shared_ptr<mdns::BrowseChannel> channel;
  {
    std::lock_guard lock(slot->mu);
    if (slot->daemon) {
      auto browsed = slot->daemon->browse(kServiceType);
      if (browsed) channel = *browsed;
    }
  }
  if (!channel) {
    print_line("[mDNS] browse failed after daemon init");
    co_return;
  }
  // 6. The listener on a thread of its own (it blocks for the life of the daemon), awaited.
  auto done = std::make_shared<Done>(rt.executor(), 1);
  const bool started = platform::background().spawn("mDNS discovery listener", [channel, services, hooks, done] {
    run_discovery_listener(*channel, *services, hooks);
    done->try_send(asio::error_code{}, 0);
  });
  if (!started) co_return;
  (void)co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

void start_discovery(const LanDiscovery& discovery, DiscoveryHooks hooks) {
  platform::shared_runtime().spawn([slot = discovery.daemon, services = discovery.services,
                                    hooks = std::move(hooks)]() -> asio::awaitable<void> {
    return run_mdns_browser(slot, services, hooks);
  });
}

Result<void> register_master_service(LanDiscovery& discovery, std::uint16_t port) {
  auto record = mdns::make_service(std::string(kServiceType), std::string(kMasterInstance), std::string(kMasterHost),
                                   {}, port, {{"version", "2.0.0"}, {"type", "master"}});
  if (!record) return std::unexpected(record.error());
  std::lock_guard lock(discovery.daemon->mu);
  if (!discovery.daemon->daemon) return fail("mDNS daemon not yet initialised");
  if (auto r = discovery.daemon->daemon->register_service(*record); !r) return r;
  discovery.is_master.store(true);
  return {};
}

}  // namespace zembra::network
