#include "network/choose_master.h"

#include <string_view>

#include "util/utf8.h"

namespace zembra::network {

namespace {

// The value of the TXT property `type` (keys compare without regard to ASCII case, as TXT keys do;
// the first occurrence counts). A property without a value gives no text.
std::optional<std::string_view> role_of(const DiscoveredService& s) {
  for (const auto& [key, value] : s.txt) {
    if (key.size() != 4) continue;
    bool same = true;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = key[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "type"[k]) same = false;
    }
    if (!same) continue;
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }
  return std::nullopt;
}

bool is_master(const DiscoveredService& s) {
  auto role = txt_type(s);
  return role && *role == "master";
}

// Byte order (unsigned), a proper prefix being lower.
bool lower(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;  // char_traits<char> compares as unsigned char
}

template <class It, class Get>
const DiscoveredService* choose(It first, It last, Get get) {
  const DiscoveredService* best = nullptr;
  for (; first != last; ++first) {
    const DiscoveredService& s = get(*first);
    if (!is_master(s)) continue;
    if (!best || lower(s.fullname, best->fullname)) best = &s;
  }
  return best;
}

}  // namespace

std::optional<std::string_view> txt_type(const DiscoveredService& s) {
  auto role = role_of(s);
  if (role && !utf8::is_valid(*role)) return std::nullopt;
  return role;
}

const DiscoveredService* choose_master(const ServiceMap& services) {
  return choose(services.begin(), services.end(), [](const auto& kv) -> const DiscoveredService& { return kv.second; });
}

const DiscoveredService* choose_master(const std::vector<DiscoveredService>& services) {
  return choose(services.begin(), services.end(), [](const DiscoveredService& s) -> const DiscoveredService& { return s; });
}

}  // namespace zembra::network
