#pragma once
// Service records (RFC 6763) and the events and channel of a browse.
//
//   auto rec = mdns::make_service("_zembra._tcp.local.", "zembra-master", "zembra-master.local.", {}, 3002,
//                                 {{"version", "2.0.0"}, {"type", "master"}});
//   auto channel = daemon->browse("_zembra._tcp.local.");
//   while (auto ev = (*channel)->recv()) if (auto* r = std::get_if<mdns::ServiceResolved>(&*ev)) use(r->info);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace zembra::network::mdns {

// One TXT entry: "key=value", or the key alone (no value).
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtEntry&) const = default;
};

struct ServiceInfo {
  std::string type;                    // "_zembra._tcp.local."
  std::string instance;                // "zembra-master" (as given, unescaped)
  std::string fullname;                // instance (escaped) + "." + type
  std::string host;                    // "zembra-master.local."
  std::vector<std::string> addresses;  // text form; IPv4 dotted, IPv6 as inet_ntop writes it; sorted
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;           // in the record's order

  // The value of the first entry whose key matches (ASCII case ignored); none for a key without value.
  std::optional<std::string> txt_value(std::string_view key) const;
  bool operator==(const ServiceInfo&) const = default;
};

// Builds a record, checking the limits of DNS and RFC 6763: type and host are names ending in ".local."
// whose labels hold at most 63 bytes (names at most 255), the instance is one label of at most 63 bytes,
// each TXT entry ("key=value") holds at most 255 bytes and has a non-empty key without "=", and each
// address is IPv4 or IPv6 text. The error text names what failed.
Result<ServiceInfo> make_service(std::string type, std::string instance, std::string host,
                                 std::vector<std::string> addresses, std::uint16_t port, std::vector<TxtEntry> txt);

struct SearchStarted {
  std::string type;
};
struct ServiceFound {
  std::string type;
  std::string fullname;
};
struct ServiceResolved {
  ServiceInfo info;
};
struct ServiceRemoved {
  std::string type;
  std::string fullname;
};
struct SearchStopped {
  std::string type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

enum class RecvError { Timeout, Closed };

// The receiving end of a browse. The daemon sends into it and closes it when the browse ends; events
// sent before the close are still received. Bounded: while `capacity` events wait, a further one is
// dropped (and counted) rather than queued, so a consumer that falls behind a flood holds no more than
// that. Thread-safe.
class BrowseChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit BrowseChannel(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False when the event was dropped (the channel full or closed).
  bool send(BrowseEvent event);
  std::uint64_t dropped() const;
  void close();
  bool closed() const;

  // Blocks until an event comes; none once the channel is closed and drained.
  std::optional<BrowseEvent> recv();
  // The same, waiting at most `limit`.
  std::expected<BrowseEvent, RecvError> recv_timeout(std::chrono::nanoseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> queue_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace zembra::network::mdns
