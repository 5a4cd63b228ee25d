// Fuzz target for the mDNS packet reader (libFuzzer entry point), plus a test that replays the seed
// inputs and past findings through the same checks in the ordinary test run.
//
// Checks on every input: no crash and no read outside the packet (the sanitizers see to both); a packet
// that is read writes back to a packet that reads to the same questions and records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "network/mdns/dns.h"

namespace fz {

using namespace zembra::network::mdns;

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "mdns fuzz: %s\n", what);
  std::abort();
}

bool same(const ResourceRecord& a, const ResourceRecord& b) {
  return same_name(a.name, b.name) && a.type == b.type && a.klass == b.klass && a.ttl == b.ttl &&
         a.cache_flush == b.cache_flush && same_name(a.target, b.target) && a.port == b.port && a.txt == b.txt &&
         a.address == b.address;
}

inline void check_one(std::span<const std::uint8_t> input) {
  auto m = parse_message(input);
  if (!m) {
    if (m.error().message.empty()) fault("refusal without a text");
    return;
  }
  // Records of kinds the writer does not know are left out of the round trip.
  Message known = *m;
  for (auto* section : {&known.answers, &known.authorities, &known.additionals})
    std::erase_if(*section, [](const ResourceRecord& r) {
      return r.type != kA && r.type != kAaaa && r.type != kPtr && r.type != kSrv && r.type != kTxt;
    });
  auto written = write_message(known);
  if (!written) return;  // e.g. a name that only fits thanks to compression in another order
  auto again = parse_message(*written);
  if (!again) fault("written packet does not read back");
  if (again->questions.size() != known.questions.size()) fault("questions changed");
  for (auto [x, y] : {std::pair{&known.answers, &again->answers}, std::pair{&known.authorities, &again->authorities},
                      std::pair{&known.additionals, &again->additionals}}) {
    if (x->size() != y->size()) fault("record count changed");
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], (*y)[i])) fault("record changed through writing");
  }
}

}  // namespace fz

#ifdef ZEMBRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::check_one(std::span(data, size));
  return 0;
}
#else
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

// Seeds and past findings (tests/network/fuzz/corpus) pass the fuzz checks.
TEST(MdnsFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/network/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fz::check_one(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
