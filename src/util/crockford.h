#pragma once
// Base32 with the Crockford alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ": the bytes as one bit string,
// most significant bit first, five bits per character; no padding and no check symbol.
#include <cstdint>
#include <span>
#include <string>

namespace zembra::util {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A trailing group of fewer than five bits is filled with zero bits on the right.
std::string crockford_base32(std::span<const std::uint8_t> bytes);

}  // namespace zembra::util
