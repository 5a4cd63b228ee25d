/*
 * Keeps a verdict on whether the master is reachable and acts when it changes. The task sleeps,
 * then runs check, which asks the service map for the master's URL and sends it a health request.
 * Three failures in a row turn the verdict to unreachable and raise one event; the first success
 * after that flushes the offline queue and, if the flush works, raises the other. The state has no
 * lock, so one check must finish before the next starts.
 */
#include "network/heartbeat.h"

#include "network/channel/http.h"
#include "platform/background.h"
#include "platform/log.h"
#include "util/time.h"

namespace zembra::network {
namespace {

void emit(platform::EventSink* events, std::string_view name, const nlohmann::json& payload) {
  if (events == nullptr) return;
  try {
    events->emit_all(name, payload);
  } catch (...) {
  }
}

}  // namespace

std::string heartbeat_time(std::chrono::system_clock::time_point t) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  // The fewest of 0, 3, 6 or 9 digits that lose nothing: 120,000,000 ns gives 3 and 123,456,000
  // gives 6. The correction above brings times before 1970 into range: -500,000,000 becomes
  // 500,000,000.
  const int digits = frac == 0 ? 0 : frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
  std::string text = util::rfc3339_utc(t, digits);
  text.pop_back();  // "Z"
  return text + "+00:00";
}

// rt_ reads options_, not the moved-from parameter, and this relies on options_ being declared
// before rt_.
Heartbeat::Heartbeat(HeartbeatOptions options)
    : options_(std::move(options)), rt_(options_.runtime ? *options_.runtime : platform::shared_runtime()) {}

asio::awaitable<bool> Heartbeat::healthy(const std::string& url) {
  auto base = channel::parse_base_url(url);
  if (!base || !options_.credentials) co_return false;
  channel::HttpRequest req;
  req.path = "/healthz";
  req.deadline = options_.request_timeout;
  // (Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  auto op = channel::http_request(options_.credentials(), *base, std::move(req));
  auto r = co_await std::move(op);
  co_return r && r->ok();
}

asio::awaitable<void> Heartbeat::check() {
  // 3-4. The master, if any.
  std::optional<std::string> url = options_.services ? master_url(*options_.services) : std::nullopt;
  if (!url) {
    if (failures_ != 0) log::debug("network", "[heartbeat] No master in service map — resetting failure counter");
    // A missing master is not an outage: an unreachable state ends here without a flush or an
    // event, and a master found later starts from zero.
    failures_ = 0;
    unreachable_ = false;
    co_return;
  }
  // 5. The health check.
  if (co_await healthy(*url)) {
    // 6. Success.
    const std::string now = heartbeat_time(rt_.clock().now());
    last_seen_ = now;
    if (!unreachable_) {
      failures_ = 0;
      co_return;
    }
    log::info("network", "[heartbeat] Master at {} recovered after {} failures — flushing queue", *url, failures_);
    // The state is cleared before the flush is awaited, so it stays reachable even when the flush
    // fails.
    failures_ = 0;
    unreachable_ = false;
    Result<FlushReport> report = fail("no offline queue in this build");
    if (options_.flush) {
      auto flushing = options_.flush(*url);
      report = co_await std::move(flushing);
    }
    if (!report) {
      log::warn("network", "[heartbeat] Offline queue flush failed on recovery: {}", report.error().message);
      co_return;
    }
    log::info("network", "[heartbeat] Flush complete: replayed={} failed={} discarded={}", report->replayed,
              report->failed, report->discarded);
    emit(options_.events, "SYNC_RESTORED",
         {{"discarded", report->discarded},
          {"failed", report->failed},
          {"master_url", *url},
          {"recovered_at", now},
          {"replayed", report->replayed}});
    co_return;
  }
  // 7. Failure.
  ++failures_;
  log::debug("network", "[heartbeat] Master ping failed ({}/{}) — {}", failures_, kFailureThreshold, *url);
  // The flag keeps this to one event per outage. failures_ counts on, so a recovery after 5 failed
  // checks logs 5.
  if (failures_ >= kFailureThreshold && !unreachable_) {
    unreachable_ = true;
    log::warn("network", "[heartbeat] MASTER_UNREACHABLE after {} consecutive failures — {}", failures_, *url);
    emit(options_.events, "MASTER_UNREACHABLE",
         {{"detected_by", "heartbeat"},
          {"failure_count", failures_},
          {"last_seen", last_seen_ ? nlohmann::json(*last_seen_) : nlohmann::json(nullptr)},
          {"master_url", *url}});
  }
}

asio::awaitable<void> run_master_heartbeat(HeartbeatOptions options) {
  platform::Runtime& rt = options.runtime ? *options.runtime : platform::shared_runtime();
  // Read before options is moved into the heartbeat on the next line.
  const auto interval = options.interval;
  Heartbeat heartbeat(std::move(options));
  while (!platform::stopping()) {
    co_await rt.sleep(interval);
    co_await heartbeat.check();
  }
}

}  // namespace zembra::network
