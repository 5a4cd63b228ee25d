#pragma once
// The DNS message format as multicast DNS uses it (RFC 1035, RFC 6762): reading a packet from the
// network within strict bounds, and writing one with name compression.
//
// Names are kept as text in presentation form with a final dot ("_zembra._tcp.local."); a dot or a
// backslash inside a label is written "\." or "\\". Reading drops the whole packet (an error value) on
// anything malformed: compression pointers that loop, point forward or past the end, labels over 63
// bytes, names over 255 bytes, counts beyond the packet, truncated records, packets over kMaxPacket
// bytes, names that are not UTF-8.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::network::mdns {

inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // on the wire, length bytes and the final zero included
inline constexpr std::size_t kMaxTxtEntry = 255;

enum RrType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // The data, read by type: PTR and SRV `target`; SRV `priority`, `weight`, `port`; TXT `txt` (each
  // string as sent); A and AAAA `address` (4 or 16 bytes). Other types keep nothing.
  std::string target;
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::vector<std::string> txt;
  std::vector<std::uint8_t> address;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response, 0 for a query
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

Result<Message> parse_message(std::span<const std::uint8_t> packet);
// The packet, or an error when a name or record cannot be written or the packet would exceed kMaxPacket.
Result<std::vector<std::uint8_t>> write_message(const Message& message);

// Splits a name in presentation form into its labels (escapes undone); an error for an empty label
// (other than the root), a label over 63 bytes or a name over 255 bytes.
Result<std::vector<std::string>> split_name(std::string_view name);
// One label in presentation form ("." and "\" escaped).
std::string escape_label(std::string_view label);
// Names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);
std::string lower_name(std::string_view name);

}  // namespace zembra::network::mdns
