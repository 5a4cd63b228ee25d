#pragma once
// Lower-case hexadecimal encoding of byte strings (two characters per byte) and its strict inverse.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::util {

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Accepts upper- and lower-case digits; nullopt for an odd length or any non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// from_hex with the reason of a failure: "Odd number of digits" when the count of bytes is odd (checked
// first), else "Invalid character 'g' at position 4" for the first byte that is no digit, counted from 0
// (the byte shown as the character of that number, quoted and escaped: '\n', '\'', '\u{80}').
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace zembra::util
