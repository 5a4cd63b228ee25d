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

// The value of the TXT property `type` as text (first occurrence; keys compare without regard to ASCII
// case); none when absent, without a value, or not UTF-8.
std::optional<std::string_view> txt_type(const DiscoveredService& s);

// The map of discovered services, keyed by full name.
using ServiceMap = std::map<std::string, DiscoveredService>;

// Of the services whose TXT property `type` is exactly "master", the one with the lowest full name in
// byte order (the first met on equal names); none when no service advertises "master". Pure; the
// caller holds the map's lock.
const DiscoveredService* choose_master(const ServiceMap& services);
const DiscoveredService* choose_master(const std::vector<DiscoveredService>& services);

}  // namespace zembra::network
