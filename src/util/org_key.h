#pragma once
// What an organisation's devices derive from the organisation id, their shared secret. The id itself never
// leaves the device: discovery carries the tag, and every connection between devices is keyed by the
// channel key (HKDF-SHA256 over the id, one label per use, so no derived value reveals another).
//
//   auto tag = util::org_key::discovery_tag(org_id);   // 32 hex characters, the same on every device
//   auto key = util::org_key::channel_key(org_id);     // 32 bytes: the TLS pre-shared key
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zembra::util::org_key {

using Key = std::array<std::uint8_t, 32>;

// HKDF-SHA256 (RFC 5869) of the organisation id with the given label as its info: 32 bytes.
Key derive(std::string_view org_id, std::string_view label);

// The tag that discovery announces in place of the organisation id: the first 16 bytes of
// derive(org_id, "zembra discovery tag v1") as lower-case hex.
std::string discovery_tag(std::string_view org_id);

// The pre-shared key of every connection between the organisation's devices:
// derive(org_id, "zembra channel key v1").
Key channel_key(std::string_view org_id);

// The PSK identity a connection names (public, like the tag): "zembra-org-" followed by the tag.
std::string psk_identity(std::string_view org_id);

// Compares two byte strings in time that depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace zembra::util::org_key
