/*
 * Finds this organisation's master on the local network and announces this node as one.
 * start_discovery spawns the browser task, which makes the daemon, puts it in its slot and hands
 * the browse channel to a listener thread; the listener writes resolved records to the shared map,
 * and master_url later picks one from it. The map and the slot each have a mutex, which is not
 * held while the tag source or a hook runs. set_own_tag has to come first for a master to be
 * recognised, and register_master_service works only once the daemon is in its slot.
 */
#include "network/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/background.h"
#include "platform/runtime.h"

namespace zembra::network {
namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::shared_ptr<LanDiscovery> new_service_map() { return std::make_shared<LanDiscovery>(); }

void set_own_tag(SharedServiceMap& services, OwnTag tag) {
  std::lock_guard lock(services.mu);
  services.own_tag = std::move(tag);
}

std::optional<std::string> own_tag(SharedServiceMap& services) {
  OwnTag source;
  {
    // The source is copied here and called after the lock is released: the mutex is not recursive,
    // so a source that came back to this map would otherwise deadlock, and a slow one would hold
    // up the listener.
    std::lock_guard lock(services.mu);
    source = services.own_tag;
  }
  if (!source) return std::nullopt;
  auto tag = source();
  if (!tag || tag->empty()) return std::nullopt;
  return tag;
}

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
  // Fetched before the lock below, because own_tag takes the same mutex.
  const auto tag = own_tag(services);
  if (!tag) return std::nullopt;
  std::optional<DiscoveredService> chosen;
  {
    std::lock_guard lock(services.mu);
    // choose_master returns a pointer, so the record is copied while the lock still keeps the
    // listener from replacing or erasing it.
    if (const DiscoveredService* m = choose_master(services.map, *tag)) chosen = *m;
  }
  if (!chosen) return std::nullopt;
  return master_url_of(*chosen);
}

std::optional<std::string> master_url(const LanDiscovery& discovery) { return master_url(*discovery.services); }

namespace {

// Counts what was held back, and says so at most once a minute.
struct MinuteLine {
  std::uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> said_at;
  // The first call speaks at once and later ones add up: with drops at 0, 10 and 20 seconds, the
  // line at 0 says 1, and the other 2 wait for the first flush at or after 60 seconds.
  void add(std::chrono::steady_clock::time_point now, const char* text) {
    ++count;
    flush(now, text);
  }
  void flush(std::chrono::steady_clock::time_point now, const char* text) {
    if (count == 0 || (said_at && now - *said_at < std::chrono::minutes(1))) return;
    print_line(fmt::format(fmt::runtime(text), count));
    count = 0;
    said_at = now;
  }
};

constexpr const char* kHeldBackText = "[mDNS] {} node-discovered events held back in the last minute";
constexpr const char* kNotStoredText = "[mDNS] service map full: {} records not stored in the last minute";
constexpr const char* kNoFlushText = "[mDNS] {} master records in the last minute started no flush (too many)";

}  // namespace

void run_discovery_listener(mdns::BrowseChannel& channel, SharedServiceMap& services, const DiscoveryHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const MapLimits& limits = hooks.limits;
  std::map<std::string, Clock::time_point> left;  // full name -> when its record left the network
  MinuteLine held_back, not_stored, no_flush;
  Clock::time_point window_start = Clock::now();
  std::size_t window_events = 0, window_hooks = 0;
  while (true) {
    // The one-second timeout keeps the loop turning on a quiet network, so expiry and the pending
    // log lines below do not wait for the next event.
    auto event = channel.recv_timeout(std::chrono::seconds(1));
    const auto now = Clock::now();
    // Entries whose record left long enough ago go.
    for (auto it = left.begin(); it != left.end();) {
      if (now - it->second < limits.keep_after_removal) {
        ++it;
        continue;
      }
      {
        std::lock_guard lock(services.mu);
        services.map.erase(it->first);
      }
      it = left.erase(it);
    }
    held_back.flush(now, kHeldBackText);
    not_stored.flush(now, kNotStoredText);
    no_flush.flush(now, kNoFlushText);
    if (!event) {
      if (event.error() == mdns::RecvError::Closed) return;
      continue;
    }
    if (const auto* removed = std::get_if<mdns::ServiceRemoved>(&*event)) {
      std::lock_guard lock(services.mu);
      // The record stays in the map until keep_after_removal has passed. A second removal of the
      // same name starts that time again.
      if (services.map.contains(removed->fullname)) left[removed->fullname] = now;
      continue;
    }
    const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event);
    if (resolved == nullptr) continue;
    DiscoveredService record = to_discovered(resolved->info);
    const std::string type = node_type(record);
    // This organisation's tag, looked up only when needed (a master record, or a full map).
    std::optional<std::optional<std::string>> tag_once;
    auto tag = [&]() -> const std::optional<std::string>& {
      // The outer optional means "looked up", the inner one "a tag exists", so a missing tag is
      // remembered too and the source runs at most once per event.
      if (!tag_once) tag_once = own_tag(services);
      return *tag_once;
    };
    auto ours = [&] { return tag() && carries_tag(record, *tag()); };
    bool full = false;
    {
      std::lock_guard lock(services.mu);
      // A name already in the map is an update and needs no room: with 256 of 256 entries a known
      // name is still refreshed, and only a new one finds the map full.
      full = !services.map.contains(record.fullname) && services.map.size() >= limits.max_services;
    }
    // Worked out between the two locked steps, since own_tag locks the same mutex. For a record
    // that is not a master, while the map has room, this is false without asking for the tag.
    const bool record_ours = (full || type == "master") && ours();
    const std::string own = record_ours ? *tag() : std::string();
    bool stored = true;
    {
      std::lock_guard lock(services.mu);  // (the listener is the map's only writer: `full` still holds)
      auto& map = services.map;
      if (full) {
        // Full: room only for a record of this organisation, in place of one that is not.
        stored = false;
        if (record_ours) {
          // Takes the first entry in map order without our tag, whatever its age. When every entry
          // carries the tag, nothing is evicted and the new record is dropped.
          auto victim = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return !carries_tag(kv.second, own); });
          if (victim != map.end()) {
            left.erase(victim->first);
            map.erase(victim);
            stored = true;
          }
        }
      }
      if (stored) map.insert_or_assign(record.fullname, record);
    }
    if (!stored) {
      not_stored.add(now, kNotStoredText);
      continue;
    }
    // The record is back, so its pending expiry is cancelled; otherwise the entry just stored
    // would be erased when the old time ran out.
    left.erase(record.fullname);
    if (now - window_start >= std::chrono::minutes(1)) {
      window_start = now;
      window_events = 0;
      window_hooks = 0;
    }
    // Only the event is held back: the record is already stored and can still reach the master
    // hook below.
    if (window_events >= limits.events_per_minute) {
      held_back.add(now, kHeldBackText);
    } else if (hooks.events != nullptr) {
      ++window_events;
      try {
        hooks.events->emit_all("node-discovered",
                               node_discovered_payload(record.fullname, record.addresses, record.port, type));
      } catch (...) {
      }
    }
    // Only a master of this organisation (its record carries our tag), and only so many a minute.
    if (type == "master" && !record.addresses.empty() && hooks.on_master_resolved && record_ours) {
      if (window_hooks >= limits.master_hooks_per_minute) {
        no_flush.add(now, kNoFlushText);
      } else {
        ++window_hooks;
        // Called with no lock held, so the hook may call master_url on the same map.
        hooks.on_master_resolved(master_url_of(record));
      }
    }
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
    // Scoped so that no co_await happens with the mutex held: the coroutine could resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it.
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
    // The channel has room for one message, so this succeeds even when the listener ends before
    // the task has begun to wait.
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
  // The tag, not the organisation id: the id is the organisation's secret and never leaves the device.
  const auto tag = own_tag(*discovery.services);
  // Built with an empty tag when none is known, but such a record never goes out: the check for
  // the tag below comes before registration.
  auto record = mdns::make_service(std::string(kServiceType), std::string(kMasterInstance), std::string(kMasterHost),
                                   {}, port,
                                   {{"version", "2.0.0"}, {"type", "master"}, {std::string(kTagKey), tag.value_or("")}});
  if (!record) return std::unexpected(record.error());
  std::lock_guard lock(discovery.daemon->mu);
  if (!discovery.daemon->daemon) return fail("mDNS daemon not yet initialised");
  if (!tag) return fail("organisation not yet known");
  if (auto r = discovery.daemon->daemon->register_service(*record); !r) return r;
  discovery.is_master.store(true);
  return {};
}

}  // namespace zembra::network
