/*
 * Finds the other nodes of the same organisation over mDNS, has each new address prove the
 * organisation's key, and starts a push to a node each time it is admitted. run_sync_service is
 * one loop: a resolved record goes to consider, which admits a node at its known address or starts
 * a proof, and settle collects finished proofs and passes the proved ones to admit. Proofs run on
 * the shared runtime and are polled as futures, so a slow host does not hold up the loop. Proofs,
 * refusals, strikes and retries are locals of the loop and need no lock; the peer map, the status
 * and last_sync_at sit behind guards in PeerSyncState, where the status functions at the end read
 * them.
 */
#include "peer_sync/service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <vector>

#include "network/channel/channel.h"
#include "network/channel/statement.h"
#include "network/mdns/daemon.h"
#include "peer_sync/alone_reason.h"
#include "peer_sync/push.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "sync_exchange/epoch.h"
#include "sync_exchange/listener.h"
#include "tcp_sync/frame.h"
#include "util/org_key.h"
#include "util/utf8.h"

namespace zembra::peer_sync {
namespace {

namespace mdns = network::mdns;

// Wall-clock seconds, because last_seen_at is stored and compared across runs. The loop's own
// deadlines use steady_clock, which a clock change does not move.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

// Each function holds its own reference to the daemon, so the daemon lives as long as any copy of
// one of them does.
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

// Connects with the key's handshake, exchanges statements, then compares the node id stated inside
// the channel with the one the record names. The parameters are taken by value because the
// coroutine runs on after prove_on_runtime has returned, when references to the caller's strings
// could dangle.
asio::awaitable<ProofOutcome> prove_key(std::string host, std::uint16_t port, network::channel::Credentials credentials,
                                        network::channel::Statement self, std::string expected) {
  // From the sync address, as the pushes leave.
  asio::error_code ec;
  const auto own = asio::ip::make_address(tcp_sync::sync_bind_address(), ec);
  auto connect_op = network::channel::connect(host, port, std::move(credentials),
                                              {.connect_limit = std::chrono::seconds(3),
                                               .handshake_limit = std::chrono::seconds(3),
                                               .local = ec ? std::nullopt : std::optional<asio::ip::address>(own)});
  auto stream = co_await std::move(connect_op);
  if (!stream) {
    log::debug("peer_sync", "[peer_sync] No proof of the organisation key from {}:{}: {}", host, port,
               stream.error().message);
    // A failed handshake means something answered without proving the key, so settle holds the
    // address off. Any other error counts as nobody there yet and leads to retries.
    co_return network::channel::is_handshake_failure(stream.error()) ? ProofOutcome::NoKey : ProofOutcome::Unreachable;
  }
  auto state_op = network::channel::state_to_server(**stream, std::move(self), std::chrono::seconds(3));
  auto stated = co_await std::move(state_op);
  // Closed before the result is looked at, so the channel is shut down whichever outcome follows.
  auto bye = (*stream)->shutdown(std::chrono::milliseconds(500));
  co_await std::move(bye);
  if (!stated) {
    // The key was proved, but by a host that relays another's connection (or one that states nothing).
    log::info("peer_sync", "[peer_sync] The record of {} at {}:{} is not admitted: {}", expected, host, port,
              stated.error().message);
    co_return ProofOutcome::NoKey;
  }
  // The record's node id is only a claim; the stated one decides. A different id gives OtherNode
  // and not NoKey, so that settle blocks this record alone and leaves the address open to the node
  // that is really there.
  if (stated->node_id != expected) {
    log::info("peer_sync", "[peer_sync] The record of {} at {}:{} is not admitted: node {} answers there", expected,
              host, port, stated->node_id);
    co_return ProofOutcome::OtherNode;
  }
  co_return ProofOutcome::Proved;
}

// share() turns the one-shot future into a copyable one, which the prove option's signature asks
// for.
std::shared_future<ProofOutcome> prove_on_runtime(const network::channel::Credentials& credentials,
                                                  const network::channel::Statement& self, const std::string& host,
                                                  std::uint16_t port, const std::string& expected) {
  return asio::co_spawn(platform::shared_runtime().executor(), prove_key(host, port, credentials, self, expected),
                        asio::use_future)
      .share();
}

std::optional<asio::ip::address> address_of(const std::string& text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

void spawn_push(PushTarget target) {
  // The target is moved out when the lambda runs, hence mutable; the lambda is good for one call.
  platform::shared_runtime().spawn([t = std::move(target)]() mutable { return push_changes_to_peer(std::move(t)); });
}

// A missing key and a value that is not valid UTF-8 both read as an empty string, so ill-formed
// text from the network never reaches the log, the database or the JSON through here.
std::string txt_text(const mdns::ServiceInfo& info, std::string_view key) {
  auto v = info.txt_value(key);
  return v && utf8::is_valid(*v) ? *v : std::string();
}

// Why this node is alone: the service's facts with the sync port's problem from the state.
std::string why_alone(const PeerSyncState& state, AloneFacts facts) {
  facts.listener_problem = state.listener_problem->get();
  return alone_reason(facts);
}

// An alone status takes the words of `facts` (they change while it lasts); any other status is left.
void tell_why_alone(PeerSyncState& state, const AloneFacts& facts) {
  // Built before the status lock is taken, so the guards of listener_problem and status are not
  // nested.
  const std::string reason = why_alone(state, facts);
  state.status->with([&](records::PeerSyncStatus& status) {
    if (auto* alone = std::get_if<records::SyncAlone>(&status)) alone->reason = reason;
  });
}

// "host:port", an IPv6 host in brackets.
std::string endpoint_text(const std::string& host, std::uint16_t port) {
  // fe80::1 with port 47321 gives "[fe80::1]:47321". This form is for the status words; the keys
  // made in consider join host and port without brackets.
  return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
}

// Synced with the map's size, or alone (with the words of `facts`) when it is empty. The lock of
// last_sync_at is taken before the status lock.
void set_peer_status(PeerSyncState& state, const std::string& node_id, std::size_t count, const AloneFacts& facts) {
  const std::string reason = count == 0 ? why_alone(state, facts) : std::string();
  // last_sync_at stays locked while the status is set, so the copied time cannot change between
  // being read and being stored. Code that needs both locks must take them in this order, or two
  // threads could wait for each other.
  state.last_sync_at->with([&](const std::optional<std::int64_t>& last) {
    if (count == 0) {
      state.status->set(records::SyncAlone{node_id, reason});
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
    // The whole text must be a number from 1 to 86400 (one day): "30" is taken, while "30s", "0"
    // and an empty value fall back to the default. A number too large for long comes back as
    // LONG_MAX and fails the upper bound.
    if (end != v && *end == '\0' && secs > 0 && secs <= 86'400) return std::chrono::seconds(secs);
  }
  return kDefaultRequery;
}

Result<void> upsert_peer(const db::DbPool& pool, const records::SyncPeer& p) {
  // The conflict clause needs a unique node_id, so a node that moves overwrites its address
  // instead of adding a row. Values are bound as parameters, so text taken from a record cannot
  // change the statement.
  auto r = pool.execute(
      "INSERT INTO sync_peers (node_id, org_id, display_name, host_addr, port, last_seen_at, is_self) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(node_id) DO UPDATE SET display_name = excluded.display_name, host_addr = excluded.host_addr, "
      "port = excluded.port, last_seen_at = excluded.last_seen_at",
      {p.node_id, p.org_id, p.display_name, p.host_addr, p.port, p.last_seen_at, p.is_self});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> prune_peers(const db::DbPool& pool, std::int64_t now) {
  // The lifetime is 720 hours, or 2,592,000 seconds: with now at 1,700,000,000 the limit is
  // 1,697,408,000. A row seen exactly then stays, one seen a second earlier goes, and so does a
  // row with no time at all.
  const std::int64_t oldest = now - std::chrono::duration_cast<std::chrono::seconds>(kPeerRowLifetime).count();
  if (auto r = pool.execute("DELETE FROM sync_peers WHERE is_self = FALSE AND (last_seen_at IS NULL OR last_seen_at < ?1)",
                            {oldest});
      !r)
    return std::unexpected(r.error());
  // node_id breaks ties between equal times, so the same rows survive on each run. This node's own
  // row is left out of both queries: it is neither deleted nor counted against the limit.
  auto r = pool.execute(
      "DELETE FROM sync_peers WHERE is_self = FALSE AND node_id NOT IN "
      "(SELECT node_id FROM sync_peers WHERE is_self = FALSE ORDER BY last_seen_at DESC, node_id LIMIT ?1)",
      {static_cast<std::int64_t>(kMaxPeerRows)});
  if (!r) return std::unexpected(r.error());
  return {};
}

bool contactable_address(const std::string& address, const std::string& own) {
  const auto a = address_of(address);
  // Text that does not parse as an address is refused here too, so a malformed record costs no
  // connection.
  if (!a || a->is_unspecified() || a->is_multicast()) return false;
  const auto mine = address_of(own);
  if (mine && *mine == *a) return false;
  if (a->is_v6()) {
    const auto v6 = a->to_v6();
    if (v6.is_loopback()) return mine && mine->is_loopback();
    const auto bytes = v6.to_bytes();
    // Link-local is fe80::/10: the mask 0xc0 keeps the top two bits of the second byte, so fe80 to
    // febf pass. Unique-local is fc00::/7: masking the lowest bit of the first byte lets both fc
    // and fd through.
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    const bool unique_local = (bytes[0] & 0xfe) == 0xfc;
    return link_local || unique_local;
  }
  const auto v4 = a->to_v4();
  if (v4.is_loopback()) return mine && mine->is_loopback();
  // The limited broadcast address is not in the multicast range, so the test above does not catch
  // it.
  if (v4.to_uint() == 0xffffffffu) return false;
  // Lets a LAN numbered outside the private ranges work: an own address ending in .7 accepts the
  // one ending in .20 in the same /24. An unspecified or loopback own address says nothing about
  // the LAN, so it opens no range.
  if (mine && mine->is_v4() && !mine->is_unspecified() && !mine->is_loopback() && in_v4(v4, mine->to_v4().to_uint(), 24))
    return true;
  return in_v4(v4, 0x0a000000u, 8) || in_v4(v4, 0xac100000u, 12) || in_v4(v4, 0xc0a80000u, 16) ||
         in_v4(v4, 0xa9fe0000u, 16);
}

// Fills in the empty options, writes this node's row, announces, browses, then loops until
// stopping says so. A failed announcement is only noted in facts, since this node can still find
// others; a failed daemon or browse sets SyncError and returns. The lambdas from refresh_self on
// capture locals by reference and must not outlive the call, so proofs and pushes are given
// copies.
void run_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                      db::DbPool pool, SyncServiceOptions options) {
  if (!options.start_daemon) options.start_daemon = real_daemon;
  if (!options.host_name) options.host_name = system_host_name;
  if (!options.start_push) options.start_push = spawn_push;
  if (!options.prove) {
    network::channel::Statement self{node_id, std::nullopt};
    // Read once, since the lambda below copies the statement: the same epoch is stated for the
    // whole run. If it cannot be read, the statement goes out without one.
    if (auto epoch = tcp_sync::database_epoch(pool); epoch) self.epoch = *epoch;
    options.prove = [credentials = network::channel::credentials_for(org_id), self](
                        const std::string& host, std::uint16_t port, const std::string& expected) {
      return prove_on_runtime(credentials, self, host, port, expected);
    };
  }
  const std::string own_address = options.own_address.value_or(tcp_sync::sync_bind_address());
  if (!options.stopping) options.stopping = [] { return platform::stopping(); };
  if (!options.pause) options.pause = [](std::chrono::nanoseconds d) {
    platform::real_clock().sleep_for(std::chrono::duration_cast<platform::Clock::Duration>(d));
  };
  const std::string type(kSyncServiceType);

  state->org_id->set(org_id);
  state->status->set(records::SyncInitialising{});
  records::SyncPeer self{node_id, org_id, options.host_name(), std::nullopt, tcp_sync::kSyncPort, unix_now(), true};
  // A failure is only logged, because nothing in the loop reads this row back.
  if (auto r = upsert_peer(pool, self); !r)
    log::warn("peer_sync", "[peer_sync] Failed to upsert self peer: {}", r.error().message);
  (void)prune_peers(pool, unix_now());

  auto mdns_handle = options.start_daemon();
  if (!mdns_handle) {
    log::error("peer_sync", "[peer_sync] mDNS daemon failed to start: {}", mdns_handle.error().message);
    state->status->set(records::SyncError{node_id, "mDNS init failed: " + mdns_handle.error().message});
    return;
  }
  SyncMdns& m = *mdns_handle;
  std::string host = node_id;
  // A node id "3f2a-91" is announced with the host name "3f2a91.local."; the instance name and the
  // node_id text keep the hyphens.
  host.erase(std::remove(host.begin(), host.end(), '-'), host.end());
  // No addresses of its own: the daemon answers with this node's (or only ZEMBRA_SYNC_ADDR). The record
  // carries the organisation's tag, never its id (the organisation's secret).
  const std::string org_tag = util::org_key::discovery_tag(org_id);
  auto record = mdns::make_service(type, node_id, host + ".local.", {}, tcp_sync::kSyncPort,
                                   {{"tag", org_tag}, {"node_id", node_id}});
  AloneFacts facts;  // what the alone status says
  if (!record) {
    log::warn("peer_sync", "[peer_sync] ServiceInfo::new failed: {}", record.error().message);
    facts.announce_error = record.error().message;
  } else if (auto r = m.register_service(*record); r) {
    log::info("peer_sync", "[peer_sync] Registered {} on {}", node_id, type);
  } else {
    log::warn("peer_sync", "[peer_sync] mDNS register failed: {}", r.error().message);
    facts.announce_error = r.error().message;
  }
  // Every answer is reported as resolved, and the type is queried at a fixed period, so a peer that stays
  // is pushed to again each period.
  auto channel = m.browse(type, mdns::BrowseOptions{.every_answer = true, .requery_interval = options.requery});
  if (!channel) {
    log::error("peer_sync", "[peer_sync] mDNS browse failed: {}", channel.error().message);
    state->status->set(records::SyncError{node_id, "mDNS browse failed: " + channel.error().message});
    // The record may be registered by now, so the daemon is stopped rather than left announcing a
    // node whose service has ended.
    if (m.shutdown) m.shutdown();
    return;
  }
  state->status->set(records::SyncAlone{node_id, why_alone(*state, facts)});
  log::info("peer_sync", "[peer_sync] Browsing for peers on {}", type);

  // Runs on turns that bring neither a resolve nor a removal. The result can be dropped because a
  // later turn writes a newer time anyway.
  auto refresh_self = [&] {
    (void)pool.execute("UPDATE sync_peers SET last_seen_at = ?1 WHERE node_id = ?2 AND is_self = TRUE",
                       {unix_now(), node_id});
  };
  // Proofs of the key in progress, the addresses that failed one lately, and the records not admitted
  // (summed up in one line a minute).
  struct Proof {
    // The peer as announced, kept whole so that admit can store it once the proof succeeds without
    // waiting for another record.
    records::SyncPeer peer;
    std::uint16_t port = 0;
    std::string key;  // "host:port"
    std::shared_future<ProofOutcome> proved;
  };
  using Steady = std::chrono::steady_clock;
  std::vector<Proof> proofs;
  // Maps a key to the time its hold ends. "host:port" blocks every record for that address,
  // "node@host:port" only that node's record there.
  std::map<std::string, Steady::time_point> refused;
  std::map<std::string, int> strikes;  // failed proofs of an address in a row
  // Addresses where nothing answered yet (a peer whose listener is still starting): tried again after 1, 2,
  // 4 … 30 seconds, up to kProofRetries times, as long as no answer settles them.
  struct Retry {
    records::SyncPeer peer;
    std::uint16_t port = 0;
    // When the next attempt may start; time_point::max() while one is in flight, so settle does
    // not start a second.
    Steady::time_point due;
    int tries = 0;
  };
  std::map<std::string, Retry> retries;
  std::size_t not_admitted = 0;
  Steady::time_point next_summary = Steady::now() + std::chrono::minutes(1);
  // The cap is checked here, once the node has proved who it is: records that never prove anything do
  // not count, and a node already in the map is never turned away.
  auto admit = [&](const records::SyncPeer& peer, std::uint16_t port) {
    // The check and the insert below take the lock separately, so the cap relies on nobody else
    // adding nodes in between.
    const bool full = state->peers->with(
        [&](auto& map) { return !map.contains(peer.node_id) && map.size() >= kMaxPeers; });
    if (full) {
      log::warn("peer_sync", "[peer_sync] Peer {} proved the organisation key but is not admitted: the peer set is "
                "full ({} devices)", peer.node_id, kMaxPeers);
      ++not_admitted;
      return;
    }
    // The row is written before the map. If that fails, a new node stays out of the map and has to
    // prove itself again on a later resolve.
    if (auto r = upsert_peer(pool, peer); !r) {
      log::error("peer_sync", "[peer_sync] upsert_peer DB error: {}", r.error().message);
      return;
    }
    const std::size_t count = state->peers->with([&](auto& map) {
      map[peer.node_id] = peer;
      return map.size();
    });
    // An admitted peer makes the last refusal stale; otherwise a later alone status would still
    // quote it.
    facts.refused.reset();
    set_peer_status(*state, node_id, count, facts);
    // host_addr is set here because the peers that reach admit are built in consider, which
    // returns early when it finds no host.
    options.start_push(PushTarget{peer.node_id, *peer.host_addr, port, org_id, node_id, pool, state->last_sync_at});
  };
  // Runs before each wait and again after consider. Finished proofs come first, then expired
  // holds, then due retries, so a slot freed by a finished proof can be used by a retry in the
  // same call.
  auto settle = [&] {
    const auto now = Steady::now();
    for (auto it = proofs.begin(); it != proofs.end();) {
      // A zero wait only polls. The prove option must return a future that completes by itself: a
      // deferred one would never be ready here and would keep its slot for good.
      if (it->proved.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ++it;
        continue;
      }
      const ProofOutcome outcome = it->proved.get();
      if (outcome == ProofOutcome::Proved) {
        log::info("peer_sync", "[peer_sync] Discovered peer: {}", it->peer.node_id);
        admit(it->peer, it->port);
        retries.erase(it->key);
        strikes.erase(it->key);
      } else if (outcome == ProofOutcome::OtherNode) {
        // Another node of the organisation answers at that address: this record is not tried again for a
        // while, the address stays open to the records of the node that is there.
        if (refused.size() >= 1024) refused.erase(refused.begin());
        refused[it->peer.node_id + "@" + it->key] = now + kRefusedFor;
        retries.erase(it->key);
        ++not_admitted;
        facts.refused = AloneFacts::Refusal{NotAdmitted::OtherNode, endpoint_text(*it->peer.host_addr, it->port)};
      } else if (outcome == ProofOutcome::NoKey) {
        // Held off 5, 10, 20, 40, then kRefusedFor seconds: a peer whose handshake failed while it was busy
        // (its cap on handshakes at once) is soon tried again, a host without the key rarely.
        if (refused.size() >= 1024) refused.erase(refused.begin());
        // An address that is already counted needs no room, so nothing is evicted for it.
        if (strikes.size() >= 1024 && !strikes.contains(it->key)) strikes.erase(strikes.begin());
        // The stored count keeps rising but is read as at most 5, which bounds the shift: 5 << 4
        // is 80 seconds, and kRefusedFor cuts that to 60.
        const int strike = std::min(++strikes[it->key], 5);
        refused[it->key] = now + std::min<std::chrono::seconds>(std::chrono::seconds(5 << (strike - 1)), kRefusedFor);
        retries.erase(it->key);
        ++not_admitted;
        facts.refused = AloneFacts::Refusal{NotAdmitted::NoKey, endpoint_text(*it->peer.host_addr, it->port)};
      } else {
        facts.refused = AloneFacts::Refusal{NotAdmitted::NoAnswer, endpoint_text(*it->peer.host_addr, it->port)};
        // The first failure gives tries 1 and a wait of 1 second, the sixth gives 32 cut to 30,
        // and the ninth exceeds kProofRetries and drops the entry, after about two minutes of
        // waiting in all. The address is not put in refused, so the next resolve may start afresh.
        // A new address is also dropped while kMaxPeers others are waiting.
        const int tries = retries.contains(it->key) ? retries[it->key].tries + 1 : 1;
        if (tries > kProofRetries || (!retries.contains(it->key) && retries.size() >= kMaxPeers)) {
          retries.erase(it->key);
          ++not_admitted;
        } else {
          const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1 << std::min(tries - 1, 5)),
                                                           std::chrono::seconds(30));
          retries[it->key] = Retry{it->peer, it->port, now + wait, tries};
        }
      }
      it = proofs.erase(it);
    }
    // Since expired holds are removed here, consider only has to ask whether a key is present, not
    // compare times.
    std::erase_if(refused, [&](const auto& entry) { return entry.second <= now; });
    for (auto& [key, retry] : retries) {
      // A retry that finds no free slot keeps its due time and is looked at again on the next
      // call.
      if (retry.due > now || !retry.peer.host_addr || proofs.size() >= kMaxProofsAtOnce) continue;
      // consider may have started a proof for this address already; its outcome updates this retry
      // through the same key.
      if (std::any_of(proofs.begin(), proofs.end(), [&](const Proof& p) { return p.key == key; })) continue;
      retry.due = Steady::time_point::max();  // in flight: its outcome settles it
      proofs.push_back(
          Proof{retry.peer, retry.port, key, options.prove(*retry.peer.host_addr, retry.port, retry.peer.node_id)});
    }
    // The count is of refusals, not of distinct nodes: a peer that is held off and answers every
    // period adds one each time.
    if (now >= next_summary) {
      if (not_admitted > 0)
        log::warn("peer_sync", "[peer_sync] {} announced peers not admitted in the last minute (no proof of the "
                  "organisation key, no LAN address, or the peer set full)", not_admitted);
      not_admitted = 0;
      next_summary = now + std::chrono::minutes(1);
    }
  };
  // A resolved node of the organisation: admitted again at the address it proved the key at, otherwise
  // only after a proof at its new address.
  auto consider = [&](const std::string& peer_node, const std::string& peer_org, const mdns::ServiceInfo& info) {
    std::optional<std::string> host;
    // The first usable address in the record's order is taken; the others are not tried.
    for (const auto& a : info.addresses)
      if (contactable_address(a, own_address)) {
        host = a;
        break;
      }
    if (!host) {
      ++not_admitted;
      std::string where;
      for (std::size_t i = 0; i < info.addresses.size() && i < 3; ++i) where += (i ? ", " : "") + info.addresses[i];
      facts.refused = AloneFacts::Refusal{NotAdmitted::NoLanAddress, where};
      return;
    }
    // The display name is the record's full name. The removal branch finds the peer by it, so the
    // two must stay the same text.
    records::SyncPeer peer{peer_node, peer_org, info.fullname, host, static_cast<std::int64_t>(info.port), unix_now(), false};
    const auto known = state->peers->with([&](auto& map) -> std::optional<records::SyncPeer> {
      auto it = map.find(peer_node);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
    // A node that has moved keeps its old entry, address included, until the new address is
    // proved.
    if (known && known->host_addr == host && known->port == peer.port) {
      admit(peer, info.port);
      return;
    }
    const std::string key = *host + ":" + std::to_string(info.port);
    const bool busy = proofs.size() >= kMaxProofsAtOnce ||
                      std::any_of(proofs.begin(), proofs.end(), [&](const Proof& p) { return p.key == key; });
    // Nothing is queued when the slots are full or the key is held off; the browse reports the
    // record again on a later answer.
    if (busy || refused.contains(key) || refused.contains(peer_node + "@" + key)) {
      ++not_admitted;
      return;
    }
    // Braces evaluate left to right, so peer is already moved from when prove is called; that is
    // why the call uses host and peer_node and not the peer's fields.
    proofs.push_back(Proof{std::move(peer), info.port, key, options.prove(*host, info.port, peer_node)});
  };
  bool told_closed = false;
  while (!options.stopping()) {
    settle();
    tell_why_alone(*state, facts);
    // While a proof or retry is open the loop wakes at least every 200 ms to poll it; otherwise it
    // sleeps for the full options.wait. stopping is checked between waits, so the end can be
    // noticed that much later.
    auto ev = (*channel)->recv_timeout(proofs.empty() && retries.empty() ? options.wait : std::min<std::chrono::nanoseconds>(options.wait, std::chrono::milliseconds(200)));
    if (!ev) {
      if (ev.error() == mdns::RecvError::Closed) {
        if (!told_closed) {
          log::warn("peer_sync", "[peer_sync] mDNS browse ended — no further peers will be found");
          told_closed = true;
          facts.search_ended = true;
          tell_why_alone(*state, facts);
        }
        // The loop goes on after the browse has ended, so this node stays announced and open
        // proofs are still settled. The pause keeps the closed channel from being polled without
        // rest.
        options.pause(options.closed_pause);
      }
      refresh_self();
      continue;
    }
    if (auto* resolved = std::get_if<mdns::ServiceResolved>(&*ev)) {
      const auto& info = resolved->info;
      const std::string peer_node = txt_text(info, "node_id");
      const std::string peer_tag = txt_text(info, "tag");
      if (peer_node == node_id) continue;
      if (!util::org_key::equal_in_constant_time(peer_tag, org_tag)) {
        // A record lacking either text is not counted as another organisation. Once set, this fact
        // stays for the run.
        if (!peer_node.empty() && !peer_tag.empty()) facts.other_organisations = true;
        continue;
      }
      consider(peer_node, org_id, info);  // the same organisation: its tag is ours
      settle();
    } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&*ev)) {
      std::vector<std::string> gone;
      // Only the map loses the node; its sync_peers row stays until prune_peers drops it. The size
      // is read under the same lock as the erasing, so the status fits the map as it was left.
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
      if (!gone.empty() && count == 0) {
        facts.peers_left = true;  // the latest news, over an earlier refusal
        facts.refused.reset();
      }
      set_peer_status(*state, node_id, count, facts);
    } else {
      refresh_self();
    }
  }
  if (m.shutdown) m.shutdown();
}

void start_sync_service(std::string org_id, std::string node_id, std::shared_ptr<PeerSyncState> state,
                        db::DbPool pool) {
  // Everything is captured by value, so the thread does not depend on the caller's frame.
  platform::background().spawn("sync service", [org_id = std::move(org_id), node_id = std::move(node_id),
                                                state = std::move(state), pool = std::move(pool)] {
    run_sync_service(org_id, node_id, state, pool);
  });
}

std::string get_sync_status(const PeerSyncState& state) {
  records::PeerSyncStatus status = state.status->get();
  // The stored status holds the time from when it was set, while a push is handed last_sync_at
  // itself, so the current value is put into the copy. The two guards are read one after the
  // other, so the lock order above does not matter here.
  if (auto* synced = std::get_if<records::SyncSynced>(&status)) synced->last_sync_at = state.last_sync_at->get();
  return records::status_json(status);
}

std::vector<records::SyncPeer> collect_peers(const PeerSyncState& state) {
  // Copied under the lock: the caller gets a snapshot that later changes to the map do not touch.
  return state.peers->with([](const auto& map) {
    std::vector<records::SyncPeer> out;
    out.reserve(map.size());
    for (const auto& [id, peer] : map) out.push_back(peer);
    return out;
  });
}

std::string get_sync_peers(const PeerSyncState& state) { return records::peers_json(collect_peers(state)); }

}  // namespace zembra::peer_sync
