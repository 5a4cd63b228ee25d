#include "peer_sync/service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "network/mdns/daemon.h"
#include "peer_sync/push.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "tcp_sync/frame.h"
#include "util/org_key.h"
#include "util/utf8.h"

namespace zembra::peer_sync {
namespace {

namespace mdns = network::mdns;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

Result<SyncMdns> real_daemon() {
  auto d = mdns::Daemon::create();
  if (!d) return std::unexpected(d.error());
  std::shared_ptr<mdns::Daemon> daemon = *d;
  SyncMdns m;
  m.register_service = [daemon](const mdns::ServiceInfo& info) { return daemon->register_service(info); };
  m.browse = [daemon](std::string_view type, mdns::BrowseOptions o) { return daemon->browse(type, o); };
  m.shutdown = [daemon] { daemon->shutdown(); };
  return m;
}

void spawn_push(PushTarget target) {
  platform::shared_runtime().spawn([t = std::move(target)]() mutable { return push_changes_to_peer(std::move(t)); });
}

std::string txt_text(const mdns::ServiceInfo& info, std::string_view key) {
  auto v = info.txt_value(key);
  return v && utf8::is_valid(*v) ? *v : std::string();
}

// Synced with the map's size, or alone when it is empty. The lock of last_sync_at is taken before the
// status lock.
void set_peer_status(PeerSyncState& state, const std::string& node_id, std::size_t count) {
  state.last_sync_at->with([&](const std::optional<std::int64_t>& last) {
    if (count == 0) {
      state.status->set(records::SyncAlone{node_id});
    } else {
      state.status->set(records::SyncSynced{count, node_id, last});
    }
  });
}

}  // namespace

std::chrono::nanoseconds SyncServiceOptions::requery_interval() {
  if (const char* v = std::getenv("ZEMBRA_SYNC_REQUERY_SECS"); v != nullptr) {
    char* end = nullptr;
    const long secs = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && secs > 0 && secs <= 86'400) return std::chrono::seconds(secs);
  }
  return kDefaultRequery;
}

Result<void> upsert_peer(const db::DbPool& pool, const records::SyncPeer& p) {
  auto r = pool.execute(
      "INSERT INTO sync_peers (node_id, org_id, display_name, host_addr, port, last_seen_at, is_self) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(node_id) DO UPDATE SET display_name = excluded.display_name, host_addr = excluded.host_addr, "
      "port = excluded.port, last_seen_at = excluded.last_seen_at",
      {p.node_id, p.org_id, p.display_name, p.host_addr, p.port, p.last_seen_at, p.is_self});
  if (!r) return std::unexpected(r.error());
  return {};
}

void run_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                      db::DbPool pool, SyncServiceOptions options) {
  if (!options.start_daemon) options.start_daemon = real_daemon;
  if (!options.host_name) options.host_name = system_host_name;
  if (!options.start_push) options.start_push = spawn_push;
  if (!options.stopping) options.stopping = [] { return platform::stopping(); };
  if (!options.pause) options.pause = [](std::chrono::nanoseconds d) {
    platform::real_clock().sleep_for(std::chrono::duration_cast<platform::Clock::Duration>(d));
  };
  const std::string type(kSyncServiceType);

  state->org_id->set(org_id);
  state->status->set(records::SyncInitialising{});
  records::SyncPeer self{node_id, org_id, options.host_name(), std::nullopt, tcp_sync::kSyncPort, unix_now(), true};
  if (auto r = upsert_peer(pool, self); !r)
    log::warn("peer_sync", "[peer_sync] Failed to upsert self peer: {}", r.error().message);

  auto mdns_handle = options.start_daemon();
  if (!mdns_handle) {
    log::error("peer_sync", "[peer_sync] mDNS daemon failed to start: {}", mdns_handle.error().message);
    state->status->set(records::SyncError{node_id, "mDNS init failed: " + mdns_handle.error().message});
    return;
  }
  SyncMdns& m = *mdns_handle;
  std::string host = node_id;
  host.erase(std::remove(host.begin(), host.end(), '-'), host.end());
  // No addresses of its own: the daemon answers with this node's (or only ZEMBRA_SYNC_ADDR). The record
  // carries the organisation's tag, never its id (the organisation's secret).
  const std::string org_tag = util::org_key::discovery_tag(org_id);
  auto record = mdns::make_service(type, node_id, host + ".local.", {}, tcp_sync::kSyncPort,
                                   {{"tag", org_tag}, {"node_id", node_id}});
  if (!record) {
    log::warn("peer_sync", "[peer_sync] ServiceInfo::new failed: {}", record.error().message);
  } else if (auto r = m.register_service(*record); r) {
    log::info("peer_sync", "[peer_sync] Registered {} on {}", node_id, type);
  } else {
    log::warn("peer_sync", "[peer_sync] mDNS register failed: {}", r.error().message);
  }
  // Every answer is reported as resolved, and the type is queried at a fixed period, so a peer that stays
  // is pushed to again each period.
  auto channel = m.browse(type, mdns::BrowseOptions{.every_answer = true, .requery_interval = options.requery});
  if (!channel) {
    log::error("peer_sync", "[peer_sync] mDNS browse failed: {}", channel.error().message);
    state->status->set(records::SyncError{node_id, "mDNS browse failed: " + channel.error().message});
    if (m.shutdown) m.shutdown();
    return;
  }
  state->status->set(records::SyncAlone{node_id});
  log::info("peer_sync", "[peer_sync] Browsing for peers on {}", type);

  auto refresh_self = [&] {
    (void)pool.execute("UPDATE sync_peers SET last_seen_at = ?1 WHERE node_id = ?2 AND is_self = TRUE",
                       {unix_now(), node_id});
  };
  bool told_closed = false;
  while (!options.stopping()) {
    auto ev = (*channel)->recv_timeout(options.wait);
    if (!ev) {
      if (ev.error() == mdns::RecvError::Closed) {
        if (!told_closed) {
          log::warn("peer_sync", "[peer_sync] mDNS browse ended — no further peers will be found");
          told_closed = true;
        }
        options.pause(options.closed_pause);
      }
      refresh_self();
      continue;
    }
    if (auto* resolved = std::get_if<mdns::ServiceResolved>(&*ev)) {
      const auto& info = resolved->info;
      const std::string peer_node = txt_text(info, "node_id");
      const std::string peer_tag = txt_text(info, "tag");
      if (peer_node == node_id || !util::org_key::equal_in_constant_time(peer_tag, org_tag)) continue;
      const std::string& peer_org = org_id;  // the same organisation: its tag is ours
      log::info("peer_sync", "[peer_sync] Discovered peer: {}", peer_node);
      records::SyncPeer peer{peer_node,
                             peer_org,
                             info.fullname,
                             info.addresses.empty() ? std::nullopt : std::optional<std::string>(info.addresses.front()),
                             static_cast<std::int64_t>(info.port),
                             unix_now(),
                             false};
      if (auto r = upsert_peer(pool, peer); !r) {
        log::error("peer_sync", "[peer_sync] upsert_peer DB error: {}", r.error().message);
        continue;
      }
      const std::size_t count = state->peers->with([&](auto& map) {
        map[peer_node] = peer;
        return map.size();
      });
      set_peer_status(*state, node_id, count);
      if (peer.host_addr)
        options.start_push(PushTarget{peer_node, *peer.host_addr, info.port, org_id, node_id, pool, state->last_sync_at});
    } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&*ev)) {
      std::vector<std::string> gone;
      const std::size_t count = state->peers->with([&](auto& map) {
        for (auto it = map.begin(); it != map.end();) {
          if (it->second.display_name == removed->fullname) {
            gone.push_back(it->first);
            it = map.erase(it);
          } else {
            ++it;
          }
        }
        return map.size();
      });
      for (const auto& id : gone) log::info("peer_sync", "[peer_sync] Peer left: {}", id);
      set_peer_status(*state, node_id, count);
    } else {
      refresh_self();
    }
  }
  if (m.shutdown) m.shutdown();
}

void start_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                        db::DbPool pool) {
  platform::background().spawn("sync service", [org_id = std::move(org_id), node_id = std::move(node_id),
                                                state = std::move(state), pool = std::move(pool)] {
    run_sync_service(org_id, node_id, state, pool);
  });
}

std::string get_sync_status(const PeerSyncState& state) {
  records::PeerSyncStatus status = state.status->get();
  if (auto* synced = std::get_if<records::SyncSynced>(&status)) synced->last_sync_at = state.last_sync_at->get();
  return records::status_json(status);
}

std::vector<records::SyncPeer> collect_peers(const PeerSyncState& state) {
  return state.peers->with([](const auto& map) {
    std::vector<records::SyncPeer> out;
    out.reserve(map.size());
    for (const auto& [id, peer] : map) out.push_back(peer);
    return out;
  });
}

std::string get_sync_peers(const PeerSyncState& state) { return records::peers_json(collect_peers(state)); }

}  // namespace zembra::peer_sync
