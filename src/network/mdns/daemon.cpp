/*
 * Runs an mDNS responder and browser on one UDP socket with a thread of its own. Callers of
 * register_service and browse change the engine under the mutex and then poke the thread, which
 * otherwise sleeps in poll until a packet, the engine's next deadline or the next interface scan.
 * Each round the thread lets the engine act on the time, takes its outgoing packets under the
 * lock, sends them after releasing it, and feeds in what has arrived. shutdown has to stop and
 * join the thread before it closes the channels.
 */
#include "network/mdns/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace zembra::network::mdns {
namespace {

constexpr std::uint16_t kPort = 5353;
constexpr const char* kGroup = "224.0.0.251";
constexpr std::chrono::seconds kSkipReportInterval{60};

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

DaemonOptions DaemonOptions::from_environment() {
  DaemonOptions o;
  if (const char* v = std::getenv("ZEMBRA_SYNC_ADDR"); v != nullptr) {
    in_addr a{};
    if (inet_pton(AF_INET, v, &a) == 1) o.own_address = v;
  }
  return o;
}

Result<std::vector<Interface>> select_interfaces(const DaemonOptions& options) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errno_text("mDNS: cannot list the interfaces"));
  std::vector<Interface> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    const unsigned index = if_nametoindex(i->ifa_name);
    int prefix = 32;
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET)
      prefix = std::popcount(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
    if (options.own_address) {
      // A configured address is matched as text and skips the flag tests below, so a loopback
      // address can be used when it is named. When no interface holds it, the result is an empty
      // list, not an error.
      if (*options.own_address != text) continue;
    } else {
      const unsigned f = i->ifa_flags;
      if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
      bool seen = false;  // one address per interface: the first listed
      for (const auto& o : out) seen = seen || o.index == static_cast<int>(index);
      if (seen) continue;
    }
    out.push_back({static_cast<int>(index), i->ifa_name, text, prefix});
    if (options.own_address) break;
  }
  freeifaddrs(list);
  return out;
}

namespace {

std::string describe(const std::vector<Interface>& ifaces) {
  if (ifaces.empty()) return "none";
  std::string out;
  for (const auto& i : ifaces) {
    if (!out.empty()) out += ", ";
    out += i.name + " " + i.address + "/" + std::to_string(i.prefix);
  }
  return out;
}

}  // namespace

// The mutex guards changes to the engine, the channels and stopping, which callers share with the
// thread. joined, next_scan, skipped and reported_at need no lock: create touches them only before
// the thread starts, and afterwards only the thread does.
struct Daemon::Impl {
  Fd sock;
  Fd wake;
  DaemonOptions options;
  mutable std::mutex mu;
  Engine engine;
  std::vector<std::shared_ptr<BrowseChannel>> channels;
  bool stopping = false;
  std::thread thread;
  std::once_flag stopped;
  std::vector<std::pair<int, std::string>> joined;  // (interface index, address) in the group
  std::chrono::steady_clock::time_point next_scan{};
  std::array<std::uint64_t, kSkipKinds> skipped{};
  std::array<std::optional<std::chrono::steady_clock::time_point>, kSkipKinds> reported_at{};

  Impl(std::vector<Interface> ifaces, DaemonOptions o) : options(std::move(o)), engine(std::move(ifaces), options.limits) {}

  // Joins 224.0.0.251 on each interface not joined yet; leaves it on those that are gone. The first
  // failure's text, if any.
  std::optional<std::string> join(const std::vector<Interface>& ifaces) {
    std::optional<std::string> failure;
    for (auto it = joined.begin(); it != joined.end();) {
      const bool kept = std::any_of(ifaces.begin(), ifaces.end(),
                                    [&](const Interface& i) { return i.index == it->first && i.address == it->second; });
      if (kept) {
        ++it;
        continue;
      }
      ip_mreqn m{};
      inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
      inet_pton(AF_INET, it->second.c_str(), &m.imr_address);
      m.imr_ifindex = it->first;
      (void)setsockopt(sock.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
      it = joined.erase(it);
    }
    for (const auto& i : ifaces) {
      const bool have = std::any_of(joined.begin(), joined.end(),
                                    [&](const auto& j) { return j.first == i.index && j.second == i.address; });
      if (have) continue;
      ip_mreqn m{};
      inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
      inet_pton(AF_INET, i.address.c_str(), &m.imr_address);
      m.imr_ifindex = i.index;
      // EADDRINUSE means the socket is already a member, so it counts as joined. The first other
      // failure is kept for the caller while the remaining interfaces are still tried.
      if (setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
        if (!failure) failure = errno_text("mDNS: cannot join 224.0.0.251 on " + i.name);
        continue;
      }
      joined.emplace_back(i.index, i.address);
    }
    return failure;
  }

  // Lists the interfaces again; on a change, the group is joined there and the engine starts over on them.
  void rescan(std::chrono::steady_clock::time_point now) {
    next_scan = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.rescan_interval);
    auto now_ifaces = select_interfaces(options);
    if (!now_ifaces) return;
    {
      std::lock_guard lock(mu);
      if (*now_ifaces == engine.interfaces()) return;
    }
    // The group calls run without the lock; only this thread replaces the engine's interfaces, so
    // the comparison above still holds. A failed join is just logged here, whereas create gives up
    // on it.
    if (auto failure = join(*now_ifaces)) log::warn("network", "[mDNS] {}", *failure);
    log::info("network", "[mDNS] interfaces changed, now: {}", describe(*now_ifaces));
    std::lock_guard lock(mu);
    engine.set_interfaces(std::move(*now_ifaces), now);
  }

  // One line per kind of refused input per minute, with the count since the last line of that kind.
  void report_skipped(std::chrono::steady_clock::time_point now) {
    std::array<std::uint64_t, kSkipKinds> fresh;
    {
      std::lock_guard lock(mu);
      fresh = engine.take_skipped();
    }
    for (std::size_t k = 0; k < kSkipKinds; ++k) {
      skipped[k] += fresh[k];
      if (skipped[k] == 0 || (reported_at[k] && now - *reported_at[k] < kSkipReportInterval)) continue;
      log::warn("network", "[mDNS] skipped {} {} in the last minute", skipped[k], skip_text(static_cast<Skip>(k)));
      skipped[k] = 0;
      reported_at[k] = now;
    }
  }

  void poke() {
    // Adds to the eventfd counter, which makes poll return. The result can be ignored: a full
    // counter would refuse the write, but then the descriptor is readable already.
    const std::uint64_t one = 1;
    (void)!::write(wake.fd, &one, sizeof one);
  }

  void send_all(std::vector<Outgoing> out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    for (const auto& o : out) {
      ip_mreqn m{};
      m.imr_ifindex = o.interface_index;
      for (const auto& i : engine.interfaces())
        if (i.index == o.interface_index) inet_pton(AF_INET, i.address.c_str(), &m.imr_address);
      // The outgoing interface is a setting of the socket, so it is set again for each packet. If
      // that fails the packet is skipped, as it could leave on the interface of an earlier one.
      if (setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
      (void)::sendto(sock.fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void run() {
    // One byte over the limit, so an oversized datagram shows: it fills more than kMaxPacket bytes
    // or sets MSG_TRUNC, and is dropped instead of being parsed cut short.
    std::vector<std::uint8_t> buf(kMaxPacket + 1);
    while (true) {
      int timeout_ms = -1;
      std::vector<Outgoing> out;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      if (now >= next_scan) rescan(now);
      report_skipped(now);
      {
        std::lock_guard lock(mu);
        engine.on_time(now);
        out = engine.take_outgoing();
        auto next = engine.next_wakeup();
        if (!next || *next > next_scan) next = next_scan;
        // Rounded up, since turning 0.4 ms into 0 would make poll return at once and the loop spin
        // until the deadline. A deadline already past is clamped to 0.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }
      send_all(std::move(out));
      pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      // A signal only repeats the round, with revents still zero from the initialiser. Another
      // poll error leaves the loop, and the goodbyes below are still queued and sent.
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake.fd, &n, sizeof n);
      }
      if (fds[0].revents & POLLIN) {
        // Everything waiting, each with the interface it came in on.
        while (true) {
          iovec iov{buf.data(), buf.size()};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
          sockaddr_in from{};
          msghdr msg{};
          msg.msg_name = &from;
          msg.msg_namelen = sizeof from;
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          const ssize_t got = ::recvmsg(sock.fd, &msg, MSG_DONTWAIT);
          if (got < 0) break;
          if ((msg.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(got) > kMaxPacket) continue;
          int ifindex = -1;
          PacketSource source;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
              ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
              std::memcpy(&source.ip_ttl, CMSG_DATA(c), sizeof(int));
          }
          // Responses count only from port 5353 (RFC 6762 section 6); queries from elsewhere are
          // one-shot legacy queries, not answered here.
          if (ntohs(from.sin_port) != kPort) continue;
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
          source.address = text;
          std::lock_guard lock(mu);
          engine.on_packet(std::span(buf.data(), static_cast<std::size_t>(got)), ifindex,
                           std::chrono::steady_clock::now(), source);
        }
      }
    }
    std::vector<Outgoing> out;
    {
      std::lock_guard lock(mu);
      // Runs however the loop ended. The goodbyes are only queued here and leave with send_all
      // below, the thread's last step.
      engine.goodbye_all();
      engine.stop_browses();
      out = engine.take_outgoing();
    }
    send_all(std::move(out));
  }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() { shutdown(); }

std::vector<Interface> Daemon::interfaces() const {
  std::lock_guard lock(impl_->mu);
  return impl_->engine.interfaces();
}

Result<std::shared_ptr<Daemon>> Daemon::create(DaemonOptions options) {
  auto ifaces = select_interfaces(options);
  if (!ifaces) return std::unexpected(ifaces.error());
  if (ifaces->empty())
    log::warn("network", "[mDNS] no interface {} yet: announcing and browsing wait for one",
              options.own_address ? "holds " + *options.own_address : std::string("is up"));
  auto impl = std::make_unique<Impl>(*ifaces, options);
  impl->sock = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (impl->sock.fd < 0) return fail(errno_text("mDNS: socket"));
  const int one = 1;
  const int fd = impl->sock.fd;
  // Both must be set before bind, or another mDNS program already on port 5353 would make it fail.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(errno_text("mDNS: cannot share port 5353"));
  // mDNS packets carry TTL 255 (RFC 6762 section 11). Multicast loopback lets other programs on
  // this host hear what is sent.
  const unsigned char ttl = 255, loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
  const int zero = 0;
  // Without this, Linux also delivers packets of groups that other sockets on the host have
  // joined, on interfaces not chosen here.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(errno_text("mDNS: bind to port 5353"));
  if (auto failure = impl->join(*ifaces)) return fail(*failure);
  impl->next_scan = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl->options.rescan_interval);
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->wake.fd < 0) return fail(errno_text("mDNS: eventfd"));
  // The thread holds a plain pointer to the Impl. It stays valid when the unique_ptr moves into
  // the Daemon, since only ownership moves, and ~Daemon joins the thread before the Impl is freed.
  // The checks that can fail come before the start, so their returns destroy an Impl without a
  // running thread.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("mDNS: cannot start the daemon thread: ") + e.what());
  }
  return std::shared_ptr<Daemon>(new Daemon(std::move(impl)));
}

Result<void> Daemon::register_service(const ServiceInfo& info) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return fail("mDNS daemon has stopped");
    impl_->engine.add_service(info, std::chrono::steady_clock::now());
  }
  impl_->poke();
  return {};
}

Result<std::shared_ptr<BrowseChannel>> Daemon::browse(std::string_view type, BrowseOptions options) {
  auto labels = split_name(type);
  if (!labels || labels->empty()) return fail("not a service type: " + std::string(type));
  auto channel = std::make_shared<BrowseChannel>();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return fail("mDNS daemon has stopped");
    // The callback shares ownership of the channel, so it stays valid for the engine even after
    // the caller drops it.
    impl_->engine.add_browse(std::string(type), options, [channel](BrowseEvent e) { channel->send(std::move(e)); },
                             std::chrono::steady_clock::now());
    impl_->channels.push_back(channel);
  }
  impl_->poke();
  return channel;
}

void Daemon::shutdown() {
  // Explicit calls and the destructor can both come here; call_once runs the steps once and makes
  // a concurrent caller wait for them. Not to be called on the daemon thread, which would then
  // join itself.
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopping = true;
    }
    impl_->poke();
    // Joined without the lock, which run still needs to see stopping and to queue its goodbyes.
    // After the join the thread can send no more events, so the channels can close.
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->channels) c->close();
    impl_->channels.clear();
  });
}

}  // namespace zembra::network::mdns
