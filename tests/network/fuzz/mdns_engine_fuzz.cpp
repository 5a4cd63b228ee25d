// Fuzz target for the mDNS protocol engine (libFuzzer entry point): packets fed to the engine that
// consumes them (the responder and the browser), from on-link and off-link sources, with the time moving
// on between them; plus a test that replays the stored inputs through the same checks in the ordinary run.
//
// An input is a series of chunks: one control byte, a two-byte big-endian length, then that many bytes
// of packet (a short tail is one last packet). The control byte's low two bits choose the source (an
// on-link responder, the interface's own subnet with a routed TTL, an off-link routed one, or none), the
// next four how far the clock moves before the packet (in quarter seconds), the top bit a change of the
// interface's address.
//
// Checks, besides no crash and no read outside the input (the sanitizers): every packet the engine sends
// reads back and fits the limit; the caches never exceed their caps; every address a browse reports is
// one of the link; and once the longest lifetime has passed without packets nothing is left cached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <arpa/inet.h>

#include "network/mdns/dns.h"
#include "network/mdns/engine.h"
#include "network/mdns/service.h"

namespace fz_engine {

using namespace zembra::network::mdns;

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "mdns engine fuzz: %s\n", what);
  std::abort();
}

constexpr Limits kLimits{.max_ttl = std::chrono::seconds(60), .max_instances = 4, .max_hosts = 4, .max_addresses = 2};
const std::string kType = "_zembra._tcp.local.";

bool link_address(const Interface& iface, const std::string& text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return on_subnet(iface, text);
  return inet_pton(AF_INET6, text.c_str(), b) == 1 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

inline void check_one(std::span<const std::uint8_t> input) {
  const Interface first{2, "eth0", "10.0.0.3", 24}, second{2, "eth0", "10.0.7.3", 16};
  Interface current = first;
  Engine engine({current}, kLimits);
  Engine::Time now{};
  auto info = make_service(kType, "node-1", "node1.local.", {}, 47321, {{"node_id", "n1"}, {"tag", "t"}});
  if (!info) fault("the fixed service is refused");
  engine.add_service(*info, now);
  std::size_t resolved = 0;
  auto sink = [&](BrowseEvent e) {
    if (auto* r = std::get_if<ServiceResolved>(&e)) {
      ++resolved;
      if (r->info.addresses.size() > kLimits.max_addresses) fault("more addresses than the cap");
      for (const auto& a : r->info.addresses)
        if (!link_address(current, a)) fault("an address off the link was reported");
    }
  };
  engine.add_browse(kType, {}, sink, now);
  engine.add_browse(kType, {.every_answer = true, .requery_interval = std::chrono::seconds(5)}, sink, now);

  auto drain = [&] {
    for (const auto& o : engine.take_outgoing()) {
      if (o.bytes.size() > kMaxPacket) fault("a packet over the limit was sent");
      if (!parse_message(o.bytes)) fault("a packet sent does not read back");
    }
  };
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::uint8_t control = input[pos++];
    std::size_t length = input.size() - pos;
    if (pos + 2 <= input.size()) {
      length = std::min<std::size_t>((std::size_t{input[pos]} << 8) | input[pos + 1], input.size() - pos - 2);
      pos += 2;
    }
    const auto packet = input.subspan(pos, length);
    pos += length;
    now += std::chrono::milliseconds(250) * ((control >> 2) & 0x0f);
    if (control & 0x80) {
      current = current == first ? second : first;
      engine.set_interfaces({current}, now);
    }
    std::optional<PacketSource> from;
    switch (control & 0x03) {
      case 0: from = PacketSource{"10.0.0.9", 255}; break;
      case 1: from = PacketSource{"10.0.0.10", 1}; break;
      case 2: from = PacketSource{"192.168.1.9", 64}; break;
      default: break;
    }
    engine.on_packet(packet, current.index, now, from);
    engine.on_time(now);
    drain();
    if (engine.instance_count() > kLimits.max_instances * 2) fault("more services than the cap");
    if (engine.cached_hosts() > kLimits.max_hosts) fault("more hosts than the cap");
  }
  // Without further packets, everything learnt from the network has expired after the longest lifetime.
  now += kLimits.max_ttl + std::chrono::seconds(1);
  engine.on_time(now);
  drain();
  if (engine.instance_count() != 0) fault("a service outlived the longest lifetime");
  if (engine.cached_hosts() != 0) fault("an address outlived the longest lifetime");
  (void)engine.take_skipped();
  engine.goodbye_all();
  engine.stop_browses();
  drain();
}

}  // namespace fz_engine

#ifdef ZEMBRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz_engine::check_one(std::span(data, size));
  return 0;
}
#else
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

// Seeds and past findings (tests/network/fuzz/engine_corpus) pass the engine's fuzz checks.
TEST(MdnsEngineFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/network/fuzz/engine_corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fz_engine::check_one(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
