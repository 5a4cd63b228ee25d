/*
 * Filters discovered records by their TXT properties and keeps the one with the lowest full name.
 * Both choose_master overloads share one template and differ only in how they reach the record.
 * Results are pointers or views into the caller's data, so they last only as long as the records
 * stay in place.
 */
#include "network/choose_master.h"

#include <string_view>

#include "util/org_key.h"
#include "util/utf8.h"

namespace zembra::network {

namespace {

// The value of a TXT property (keys compare without regard to ASCII case, as TXT keys do; the first
// occurrence counts). A property without a value gives no text.
std::optional<std::string_view> property(const DiscoveredService& s, std::string_view wanted) {
  for (const auto& [key, value] : s.txt) {
    if (key.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size(); ++k) {
      // Only the record's key is folded, so `wanted` has to be passed in lower case.
      char c = key[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != wanted[k]) same = false;
    }
    if (!same) continue;
    // The first matching key decides: a bare "tag" followed by "tag=x" gives no value.
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }
  return std::nullopt;
}

bool is_master(const DiscoveredService& s, std::string_view own_tag) {
  auto role = txt_type(s);
  return role && *role == "master" && carries_tag(s, own_tag);
}

// Byte order (unsigned), a proper prefix being lower.
bool lower(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;  // char_traits<char> compares as unsigned char
}

template <class It, class Get>
const DiscoveredService* choose(It first, It last, std::string_view own_tag, Get get) {
  const DiscoveredService* best = nullptr;
  for (; first != last; ++first) {
    const DiscoveredService& s = get(*first);
    if (!is_master(s, own_tag)) continue;
    // Strictly lower, so the earlier of two equal names stays. In byte order "B" (0x42) comes
    // before "a" (0x61).
    if (!best || lower(s.fullname, best->fullname)) best = &s;
  }
  return best;
}

}  // namespace

std::optional<std::string_view> txt_text(const DiscoveredService& s, std::string_view key) {
  auto value = property(s, key);
  if (value && !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> txt_type(const DiscoveredService& s) { return txt_text(s, "type"); }

bool carries_tag(const DiscoveredService& s, std::string_view own_tag) {
  // Without this, a record with an empty "tag=" would match an empty own tag.
  if (own_tag.empty()) return false;
  auto tag = txt_text(s, kTagKey);
  return tag && util::org_key::equal_in_constant_time(*tag, own_tag);
}

// The name compared is the record's own fullname; the map key is not looked at.
const DiscoveredService* choose_master(const ServiceMap& services, std::string_view own_tag) {
  return choose(services.begin(), services.end(), own_tag,
                [](const auto& kv) -> const DiscoveredService& { return kv.second; });
}

const DiscoveredService* choose_master(const std::vector<DiscoveredService>& services, std::string_view own_tag) {
  return choose(services.begin(), services.end(), own_tag,
                [](const DiscoveredService& s) -> const DiscoveredService& { return s; });
}

}  // namespace zembra::network
