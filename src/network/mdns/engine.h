#pragma once
// The protocol side of the mDNS daemon, without sockets or threads: it takes packets and the time and
// gives packets to send and browse events. The daemon (daemon.h) drives it from its own thread; tests
// drive it directly.
//
// Responder: answers PTR, SRV, TXT, A and AAAA questions (and ANY) about its registered services,
// announces each registration twice one second apart (RFC 6762 section 8.3) and says goodbye (TTL 0)
// on request. A service registered without addresses is answered with the address of the interface the
// question came in on, and announced on each interface with that interface's address.
// Browser: queries at growing intervals (1 s, 2 s, 4 s ... at most one hour, or a fixed interval a
// browse asks for), caches answers by their TTL and reports found, resolved and removed services.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "network/mdns/dns.h"
#include "network/mdns/service.h"

namespace zembra::network::mdns {

// An IPv4 interface the daemon works on.
struct Interface {
  int index = 0;
  std::string name;
  std::string address;  // dotted text
};

struct Outgoing {
  int interface_index = 0;
  std::vector<std::uint8_t> bytes;
};

struct BrowseOptions {
  // Report "resolved" for every answer that concerns a resolved service, not only when its content
  // changes or it returns after a removal; its queries then list no known answers, so every query is
  // answered.
  bool every_answer = false;
  // Query at this fixed interval instead of the growing one.
  std::optional<std::chrono::nanoseconds> requery_interval;
};

inline constexpr std::uint32_t kHostTtl = 120;    // SRV, A, AAAA
inline constexpr std::uint32_t kOtherTtl = 4500;  // PTR, TXT
inline constexpr std::chrono::seconds kAddressWait{1};
inline constexpr std::chrono::seconds kMaxQueryInterval{3600};

class Engine {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Sink = std::function<void(BrowseEvent)>;

  explicit Engine(std::vector<Interface> interfaces);

  const std::vector<Interface>& interfaces() const { return interfaces_; }

  // Registers (or replaces, by full name) a service and schedules its two announcements.
  void add_service(ServiceInfo info, Time now);
  // Queues a goodbye for every registered service and forgets them.
  void goodbye_all();

  // Starts a browse; `sink` receives its events (SearchStarted at once).
  std::uint64_t add_browse(std::string type, BrowseOptions options, Sink sink, Time now);
  // SearchStopped to every browse; they are forgotten.
  void stop_browses();

  // A packet that came in on the interface with `interface_index`.
  void on_packet(std::span<const std::uint8_t> packet, int interface_index, Time now);
  // Timers: announcements, queries, expiries, address waits.
  void on_time(Time now);
  std::optional<Time> next_wakeup() const;

  std::vector<Outgoing> take_outgoing();

 private:
  struct Registered {
    ServiceInfo info;
    int announcements_left = 0;
    Time next_announce{};
  };
  struct Srv {
    std::string host;
    std::uint16_t port = 0;
    Time expires{};
  };
  struct Txt {
    std::vector<TxtEntry> entries;
    Time expires{};
  };
  struct Instance {
    std::string fullname;
    std::string label;
    Time ptr_expires{};
    std::optional<Srv> srv;
    std::optional<Txt> txt;
    std::optional<Time> record_query_at;
    std::optional<Time> address_query_at;
    std::optional<ServiceInfo> last_resolved;
  };
  struct Browse {
    std::uint64_t id = 0;
    std::string type;
    BrowseOptions options;
    Sink sink;
    Time next_query{};
    std::chrono::nanoseconds interval{};
    std::map<std::string, Instance> instances;  // by lower-case full name
  };
  struct HostAddress {
    std::uint16_t type = kA;
    Time expires{};
  };

  const Interface* interface_by_index(int index) const;
  void answer_query(const Message& query, const Interface& iface);
  void take_response(const Message& response, Time now);
  void evaluate(Browse& b, Instance& inst, Time now, bool answer_arrived);
  void announce(const ServiceInfo& info, std::uint32_t ttl_scale);
  void queue(const Message& m, int interface_index);
  void queue_all(const Message& m);
  std::vector<std::string> live_addresses(const std::string& host, Time now) const;
  std::vector<ResourceRecord> address_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl,
                                              bool want_v4, bool want_v6) const;

  std::vector<Interface> interfaces_;
  std::vector<Registered> services_;
  std::vector<Browse> browses_;
  std::uint64_t next_browse_id_ = 1;
  std::map<std::string, std::map<std::string, HostAddress>> hosts_;  // lower-case host -> address text
  std::vector<Outgoing> outgoing_;
};

// The records that describe `s` on `iface` (PTR, SRV, TXT, then the host's addresses), with `ttl_scale`
// 0 for a goodbye and 1 otherwise.
std::vector<ResourceRecord> service_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl_scale);

}  // namespace zembra::network::mdns
