/*
 * Replays the offline queue to a master that discovery has found, and tells the UI how it went.
 * The hook turns the master's URL into an address, asks whether a peer has it, applies the pace
 * for that URL and only then spawns a detached task. The task runs the caller's flush and emits
 * the report. The hook's copies share one table of start times, guarded by a mutex.
 */
#include "network/queue_flush.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra::network {

asio::awaitable<void> flush_queue_to_master(platform::EventSink* events, DiscoveryFlush flush, std::string master_url) {
  if (!flush) co_return;
  auto flushing = flush(master_url);
  std::optional<Result<FlushReport>> out = co_await std::move(flushing);
  if (!out) {
    log::debug("network", "[mDNS] offline-queue flush to {} not started: a flush is running", master_url);
    co_return;
  }
  if (!*out) {
    std::fputs(fmt::format("[mDNS] offline-queue flush failed: {}\n", out->error().message).c_str(), stderr);
    co_return;
  }
  if (events == nullptr) co_return;
  nlohmann::json payload = nlohmann::json::object();
  payload["discarded"] = (*out)->discarded;
  payload["failed"] = (*out)->failed;
  payload["master_url"] = master_url;
  payload["replayed"] = (*out)->replayed;
  // The replay is already done here, so a throwing sink must not end the detached task with an
  // exception.
  try {
    events->emit_all("SYNC_RESTORED", payload);
  } catch (...) {
  }
}

std::string master_url_address(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Without a colon rfind gives npos, and the whole text is kept.
  return std::string(url.substr(0, url.rfind(':')));
}

bool has_peer_at(const std::map<std::string, records::SyncPeer>& peers, std::string_view address) {
  for (const auto& [id, peer] : peers)
    if (!peer.is_self && peer.host_addr && *peer.host_addr == address) return true;
  return false;
}

namespace {

// The detached task's body (a plain struct: g++ 12 and by-value coroutine parameters, platform/runtime.h).
struct FlushTask {
  platform::EventSink* events;
  DiscoveryFlush flush;
  std::string url;
  asio::awaitable<void> operator()() { return flush_queue_to_master(events, flush, url); }
};

}  // namespace

std::function<void(const std::string& master_url)> discovery_flush_hook(DiscoveryFlushOptions options) {
  using Clock = std::chrono::steady_clock;
  // master URL -> when its last flush started (called on the listener's thread; the lock is for tests).
  struct Paced {
    std::mutex mu;
    std::map<std::string, Clock::time_point> started;
  };
  return [options = std::move(options), paced = std::make_shared<Paced>()](const std::string& master_url) {
    const std::string address = master_url_address(master_url);
    // Without a predicate every master is refused, so a hook that was set up incompletely sends
    // nothing.
    if (!options.is_peer || !options.is_peer(address)) {
      std::fputs(fmt::format("[mDNS] offline-queue flush skipped: {} is not a peer of this organisation\n", address).c_str(),
                 stderr);
      return;
    }
    {
      const auto now = Clock::now();
      std::lock_guard lock(paced->mu);
      // With a pace of 60 s, a flush started at 0 s blocks one at 59 s; at 60 s its entry is
      // erased and a new one may start. This also keeps the table from growing.
      std::erase_if(paced->started, [&](const auto& kv) { return now - kv.second >= options.pace; });
      if (paced->started.contains(master_url)) {
        log::debug("network", "[mDNS] offline-queue flush to {} not started: one started less than {} s ago",
                   master_url, std::chrono::duration_cast<std::chrono::seconds>(options.pace).count());
        return;
      }
      // Noted before the task runs, so a flush that fails uses up the pace too.
      paced->started[master_url] = now;
    }
    platform::shared_runtime().spawn(FlushTask{options.events, options.flush, master_url});
  };
}

}  // namespace zembra::network
