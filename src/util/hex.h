#pragma once
// Lower-case hexadecimal encoding of byte strings (two characters per byte) and its strict inverse.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::util {

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Accepts upper- and lower-case digits; nullopt for an odd length or any non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace zembra::util
