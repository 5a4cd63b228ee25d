#pragma once
// The master heartbeat: every 30 seconds a health check of the master found in the service map, through
// the device channel (a master that does not prove the organisation's key fails the check); after three
// failures in a row "MASTER_UNREACHABLE" once; when the master answers again, the offline queue is flushed
// to it and "SYNC_RESTORED" follows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "network/channel/channel.h"
#include "network/discovery.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace zembra::network {

// The counts of one replay of the offline queue.
struct FlushReport {
  std::uint32_t replayed = 0;
  std::uint32_t failed = 0;
  std::uint32_t discarded = 0;
};
// Replays the offline queue to the master URL given.
using FlushQueue = std::function<asio::awaitable<Result<FlushReport>>(const std::string& master_url)>;

inline constexpr std::uint32_t kFailureThreshold = 3;

struct HeartbeatOptions {
  platform::EventSink* events = nullptr;
  std::shared_ptr<SharedServiceMap> services;
  // The offline queue's flush; when empty, a recovery logs that no flush is available and sends no event.
  FlushQueue flush;
  // The organisation's channel credentials; empty: every check fails.
  std::function<network::channel::Credentials()> credentials;
  platform::Runtime* runtime = nullptr;  // nullptr: the shared runtime (its clock gives the times)
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
};

// "2025-03-14T12:34:56.123+00:00": UTC, with none, 3, 6 or 9 fraction digits, as the time needs.
std::string heartbeat_time(std::chrono::system_clock::time_point t);

class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatOptions options);
  // One round after the wait: find the master, check it, update the state, log, flush and emit.
  asio::awaitable<void> check();

  std::uint32_t failures() const { return failures_; }
  bool unreachable() const { return unreachable_; }
  const std::optional<std::string>& last_seen() const { return last_seen_; }

 private:
  asio::awaitable<bool> healthy(const std::string& url);

  HeartbeatOptions options_;
  platform::Runtime& rt_;
  std::uint32_t failures_ = 0;
  bool unreachable_ = false;
  std::optional<std::string> last_seen_;
};

// The heartbeat task: waits the interval (through the runtime's clock) before every check; never returns.
asio::awaitable<void> run_master_heartbeat(HeartbeatOptions options);

}  // namespace zembra::network
