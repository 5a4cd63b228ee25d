#pragma once
// What an organisation's devices derive from the organisation id, their shared secret. The id itself never
// leaves the device: discovery carries the tag, and every connection between devices is keyed by the
// channel key. Both come from one memory-hard root (Argon2id over the id, fixed parameters below), so that
// testing a guess offline against a tag or a recorded handshake costs each guess that work; HKDF-SHA256
// then gives one value per use from the root, so no derived value reveals another.
//
//   if (auto ok = util::org_key::check_org_id(id); !ok) ...   // the rule an id set on a device must meet
//   auto tag = util::org_key::discovery_tag(org_id);           // 32 hex characters, the same on every device
//   auto key = util::org_key::channel_key(org_id);             // 32 bytes: the TLS pre-shared key
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/argon2id.h"
#include "util/result.h"

namespace zembra::util::org_key {

using Key = std::array<std::uint8_t, 32>;

// The root's cost: Argon2id (version 0x13), 64 MiB, 4 passes, 1 lane, salt "zembra organisation v1",
// 32 bytes out. Fixed: every device of an organisation must derive the same values.
inline constexpr Argon2Cost kRootCost{.memory_kib = 65536, .passes = 4, .lanes = 1};

// The rule for an organisation id, as its refusal states it.
inline constexpr std::string_view kOrgIdRule =
    "an organisation id must be a secret of at least 128 random bits: 32 or more hexadecimal digits "
    "(hyphens allowed between them), as get_org_id generates, with at least 8 different digits and no run "
    "of 8 equal or consecutive digits; not a name, a word or a pattern";

// Whether `org_id` meets the rule; the error is "WEAK_ORG_ID: " and the rule.
Result<void> check_org_id(std::string_view org_id);

// A new organisation id: 128 bits from the secure random source, as lower-case hex in the groups 8-4-4-4-12
// (the layout of a UUID, every bit random); drawn again in the rare case that it fails check_org_id.
std::string generate_org_id();

// Argon2id of the organisation id with kRootCost: computed once per id in the process, then kept.
Key root(std::string_view org_id);

// HKDF-SHA256 (RFC 5869) of the id's root with the given label as its info: 32 bytes.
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
