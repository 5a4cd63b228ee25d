#pragma once
// Which discovered service is the organisation's master.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::network {

// A service as mDNS discovery reports it (the parts the master choice and its callers use).
struct DiscoveredService {
  std::string fullname;  // instance name + service type + domain; unique per advertised service
  // TXT properties in advertised order; a value is bytes, absent when the key stands alone.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::string host{};  // the host name the record's SRV names
};

// The value of a TXT property as text (first occurrence; keys compare without regard to ASCII case); none
// when absent, without a value, or not UTF-8.
std::optional<std::string_view> txt_text(const DiscoveredService& s, std::string_view key);
// txt_text(s, "type").
std::optional<std::string_view> txt_type(const DiscoveredService& s);

// The TXT key of the organisation's discovery tag (util::org_key::discovery_tag), which a record carries
// in place of the organisation id.
inline constexpr std::string_view kTagKey = "tag";

// True when the record's TXT "tag" is `own_tag` (compared in constant time); never for an empty own tag.
bool carries_tag(const DiscoveredService& s, std::string_view own_tag);

// The map of discovered services, keyed by full name.
using ServiceMap = std::map<std::string, DiscoveredService>;

// Of the services whose TXT property `type` is exactly "master" and whose TXT "tag" is this organisation's
// (`own_tag`), the one with the lowest full name in byte order (the first met on equal names); none when
// no such service is known. Pure; the caller holds the map's lock.
const DiscoveredService* choose_master(const ServiceMap& services, std::string_view own_tag);
const DiscoveredService* choose_master(const std::vector<DiscoveredService>& services, std::string_view own_tag);

}  // namespace zembra::network
