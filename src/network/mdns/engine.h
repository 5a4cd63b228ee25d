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
//
// What the network sends is bounded (Limits): TTLs are capped, an address is cached only for a host that
// a browse waits on (the SRV target of one of its services) and only from the responder that sent that
// SRV record, so another host's extra A record for the same name cannot redirect it; an address outside
// the receiving interface's subnet (or an IPv6 address that is not link-local) is refused; the services
// of a browse, the hosts and each host's addresses are capped. A service's records (PTR, SRV, TXT, their
// goodbyes included) are taken only from the responder that announced it (RFC 6762 section 10's cache
// rules: another host cannot remove or redirect it); a service that never resolves goes after
// kUnresolvedLife, and a full browse makes room for a new service by dropping the oldest unresolved one,
// never one that resolved. Responses are taken only from on-link
// sources (RFC 6762 section 11: the source on the interface's subnet, or IP TTL 255). What was refused
// is counted by kind (take_skipped) for the daemon to report once a minute.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  int prefix = 24;      // the subnet's prefix length
  bool operator==(const Interface&) const = default;
};

// Where a packet came from, as the socket reports it.
struct PacketSource {
  std::string address;  // dotted IPv4 text
  int ip_ttl = -1;      // the IP header's TTL, -1 when unknown
};

struct Limits {
  std::chrono::seconds max_ttl{4500};  // a cached record lives at most this long
  std::size_t max_instances = 256;     // services one browse keeps
  std::size_t max_hosts = 256;         // hosts whose addresses are cached
  std::size_t max_addresses = 8;       // addresses kept per host and responder
};

// The kinds of refused input the engine counts.
enum class Skip { OffLink, AddressOutsideSubnet, TooManyInstances, TooManyHosts, TooManyAddresses, NotTheAnnouncer };
inline constexpr std::size_t kSkipKinds = 6;
std::string_view skip_text(Skip kind);

// True when `address` (IPv4 text) lies in the subnet of `iface`.
bool on_subnet(const Interface& iface, std::string_view address);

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
// An instance that has not resolved (SRV, TXT and an address) this long after it was found is dropped: a
// name alone holds no place for long.
inline constexpr std::chrono::seconds kUnresolvedLife{60};
inline constexpr std::chrono::seconds kMaxQueryInterval{3600};

class Engine {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Sink = std::function<void(BrowseEvent)>;

  explicit Engine(std::vector<Interface> interfaces, Limits limits = {});

  const std::vector<Interface>& interfaces() const { return interfaces_; }
  // A new set of interfaces (one came up, or an address changed): every service is announced again on
  // the new set and every browse queries again from its first interval.
  void set_interfaces(std::vector<Interface> interfaces, Time now);

  // Registers (or replaces, by full name) a service and schedules its two announcements.
  void add_service(ServiceInfo info, Time now);
  // Queues a goodbye for every registered service and forgets them.
  void goodbye_all();

  // Starts a browse; `sink` receives its events (SearchStarted at once).
  std::uint64_t add_browse(std::string type, BrowseOptions options, Sink sink, Time now);
  // SearchStopped to every browse; they are forgotten.
  void stop_browses();

  // A packet that came in on the interface with `interface_index`, from `from` (none: a stand-in link
  // of a test, taken as on-link from one responder).
  void on_packet(std::span<const std::uint8_t> packet, int interface_index, Time now,
                 const std::optional<PacketSource>& from = std::nullopt);
  // Timers: announcements, queries, expiries, address waits.
  void on_time(Time now);
  std::optional<Time> next_wakeup() const;

  std::vector<Outgoing> take_outgoing();
  // What was refused since the last call, by kind (indexed by Skip).
  std::array<std::uint64_t, kSkipKinds> take_skipped();

  // Sizes, for tests and the fuzz target.
  std::size_t cached_hosts() const { return hosts_.size(); }
  std::size_t instance_count() const;

 private:
  struct Registered {
    ServiceInfo info;
    int announcements_left = 0;
    Time next_announce{};
  };
  struct Srv {
    std::string host;
    std::string source;  // the responder that sent it: its host's addresses count only from there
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
    // The responder that announced it: only its records (updates, goodbyes) count for the instance, until
    // its SRV record has lapsed and another responder announces the name.
    std::string source;
    Time found_at{};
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
  void take_response(const Message& response, const Interface& iface, const std::string& source, Time now);
  Time expiry(std::uint32_t ttl, Time now) const;
  void skip(Skip kind) { ++skipped_[static_cast<std::size_t>(kind)]; }
  std::set<std::string> wanted_hosts() const;
  void evaluate(Browse& b, Instance& inst, Time now, bool answer_arrived);
  // Drops the browse's oldest instance that never resolved; false when every instance resolved.
  bool make_room(Browse& b);
  void announce(const ServiceInfo& info, std::uint32_t ttl_scale);
  void queue(const Message& m, int interface_index);
  void queue_all(const Message& m);
  std::vector<std::string> live_addresses(const Srv& srv, Time now) const;
  std::vector<ResourceRecord> address_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl,
                                              bool want_v4, bool want_v6) const;

  std::vector<Interface> interfaces_;
  Limits limits_;
  std::array<std::uint64_t, kSkipKinds> skipped_{};
  std::vector<Registered> services_;
  std::vector<Browse> browses_;
  std::uint64_t next_browse_id_ = 1;
  // host_key(host, responder) -> address text -> its kind and lifetime
  std::map<std::string, std::map<std::string, HostAddress>> hosts_;
  std::vector<Outgoing> outgoing_;
};

// The records that describe `s` on `iface` (PTR, SRV, TXT, then the host's addresses), with `ttl_scale`
// 0 for a goodbye and 1 otherwise.
std::vector<ResourceRecord> service_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl_scale);

}  // namespace zembra::network::mdns
