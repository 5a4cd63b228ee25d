#pragma once
// UTF-8 checks and lossy decoding of byte strings.
#include <optional>
#include <string>
#include <string_view>

namespace zembra::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Why the bytes are not UTF-8, or nothing when they are: "invalid utf-8 sequence of {n} bytes from index
// {i}" (n = length of the ill-formed part, 1 to 3) or "incomplete utf-8 byte sequence from index {i}" when
// the bytes end inside a sequence; i is the length of the valid prefix.
std::optional<std::string> error_text(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD; valid input comes back unchanged.
std::string to_valid_lossy(std::string_view bytes);

// The first `n` characters (code points) of the text, or all of it when shorter. An ill-formed byte
// sequence counts as one character and is kept as it is.
std::string_view first_chars(std::string_view text, std::size_t n);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

}  // namespace zembra::utf8
