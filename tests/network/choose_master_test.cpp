// Master choice among discovered services.
#include "network/choose_master.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using zembra::network::choose_master;
using zembra::network::DiscoveredService;
using zembra::network::ServiceMap;

const std::string kTag = "5f0c3b1e9a7d4c2b8e6f1a0d3c5b7e9f";  // this organisation's

// Builds a service record with its TXT properties. A null type gives a "type" property without a
// value, any other key leaves "type" out, and a null tag leaves out the tag.
DiscoveredService svc(std::string name, std::optional<std::string> type, std::string key = "type",
                      std::optional<std::string> tag = kTag) {
  DiscoveredService s;
  s.fullname = std::move(name);
  if (tag) s.txt.emplace_back("tag", *tag);
  if (type || key != "type") s.txt.emplace_back(key, type);
  else s.txt.emplace_back(key, std::nullopt);
  return s;
}

TEST(ChooseMaster, Rules) {
  struct Case {
    const char* what;
    std::vector<DiscoveredService> services;
    const char* chosen;  // nullptr: no master
  };
  // The value must equal "master" byte for byte, and the lowest full name wins. Names compare as
  // unsigned bytes: B is 0x42, b is 0x62 and the accented letter starts with 0xC3, so B comes
  // first; node-1 ends before node-10 and is therefore lower. The tag is compared whole, so the
  // first 16 of our 32 characters do not match.
  const Case cases[] = {
      {"empty map", {}, nullptr},
      {"no master advertised", {svc("a._zembra._tcp.local.", "node"), svc("b._zembra._tcp.local.", "peer")}, nullptr},
      {"case and blanks differ",
       {svc("a._zembra._tcp.local.", "Master"), svc("b._zembra._tcp.local.", "master "),
        svc("c._zembra._tcp.local.", "MASTER")},
       nullptr},
      {"property without value", {svc("a._zembra._tcp.local.", std::nullopt)}, nullptr},
      {"no type property", {svc("a._zembra._tcp.local.", "master", "role")}, nullptr},
      {"invalid UTF-8 value", {svc("a._zembra._tcp.local.", std::string("mas\xfftr"))}, nullptr},
      {"one master among nodes",
       {svc("a._zembra._tcp.local.", "node"), svc("m._zembra._tcp.local.", "master")}, "m._zembra._tcp.local."},
      {"lowest name wins",
       {svc("zeta._zembra._tcp.local.", "master"), svc("alpha._zembra._tcp.local.", "master"),
        svc("beta._zembra._tcp.local.", "master")},
       "alpha._zembra._tcp.local."},
      {"proper prefix is lower", {svc("node-10", "master"), svc("node-1", "master")}, "node-1"},
      {"bytes, not letters", {svc("b", "master"), svc("B", "master"), svc("\xc3\xa9", "master")}, "B"},
      // Only a master of this organisation counts: its record carries our tag.
      {"master without a tag", {svc("a._zembra._tcp.local.", "master", "type", std::nullopt)}, nullptr},
      {"another organisation's master is passed over",
       {svc("a._zembra._tcp.local.", "master", "type", "00000000000000000000000000000000"),
        svc("b._zembra._tcp.local.", "master")},
       "b._zembra._tcp.local."},
      {"a tag that is a prefix of ours", {svc("a", "master", "type", kTag.substr(0, 16))}, nullptr},
  };
  for (const auto& c : cases) {
    // The answer never depends on the order the services are met in.
    std::vector<DiscoveredService> order = c.services;
    // The first pass takes the listed order and the second the reverse.
    for (int pass = 0; pass < 2; ++pass) {
      // The result points into order, so it is used up before the reversal moves other services
      // into those places.
      const DiscoveredService* m = choose_master(order, kTag);
      if (!c.chosen) {
        EXPECT_EQ(m, nullptr) << c.what;
      } else {
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->fullname, c.chosen) << c.what;
      }
      std::reverse(order.begin(), order.end());
    }
    // The map is keyed by full name, so equal names would collapse into one entry; ties are tested
    // on a vector below.
    ServiceMap map;
    for (const auto& s : c.services) map.emplace(s.fullname, s);
    const DiscoveredService* m = choose_master(map, kTag);
    // A null result becomes a placeholder name, so both outcomes compare as strings.
    EXPECT_EQ(m ? m->fullname : std::string("<none>"), c.chosen ? c.chosen : "<none>") << c.what;
  }
}

TEST(ChooseMaster, EqualNamesKeepTheFirstMet) {
  std::vector<DiscoveredService> v = {svc("same", "master"), svc("same", "master")};
  // The entries differ in port, which has no say in the choice.
  v[1].port = 2;
  EXPECT_EQ(choose_master(v, kTag), &v[0]);
  // Without a tag of our own (no organisation yet) nothing is the master.
  EXPECT_EQ(choose_master(v, ""), nullptr);
}

}  // namespace
