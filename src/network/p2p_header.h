#pragma once
// The head of a file stream as the receiver reads it: a 16-byte token (all zero when none), the name length
// as 8 bytes little-endian (at most kMaxNameBytes), then the UTF-8 name, of which only the final component
// is kept, and only when it fits a file name of the file system (kMaxStoredNameBytes).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembra::p2p {

inline constexpr std::uint64_t kMaxNameBytes = 4096;
inline constexpr std::size_t kTokenBytes = 16;
inline constexpr std::size_t kMaxStoredNameBytes = 255;  // NAME_MAX

// The name length from the stream's first 8 bytes; nullopt when it is above kMaxNameBytes.
std::optional<std::uint64_t> decode_name_length(std::span<const std::uint8_t, 8> bytes);

// The name a received file is stored under: the final component of the sent name (invalid UTF-8 replaced
// by U+FFFD, "/" and "\" both separators); nullopt when none is left ("", ".", "..") or it holds a NUL.
std::optional<std::string> stored_name(std::span<const std::uint8_t> name);

// The final component of a path, with "/" and (when `backslash`) "\" as separators and separators at
// the end ignored; nullopt for none ("", ".", "..", a bare drive root).
std::optional<std::string> final_component(std::string_view path, bool backslash);

}  // namespace zembra::p2p
