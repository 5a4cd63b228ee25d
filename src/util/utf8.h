#pragma once
// UTF-8 text: checks, lossy decoding, and the Unicode rules every text function of the program shares.
//
// A "character" is a Unicode scalar value; counts, cuts and limits in characters never split one. Bytes
// that are not well-formed UTF-8 never crash anything: each maximal ill-formed subsequence (as U+FFFD
// replacement counts them) is one character that is neither white space nor alphanumeric, and it is
// kept byte for byte wherever text is copied, never cut inside.
//
//   utf8::char_count("é!")                    // 2
//   utf8::split_white_space(" a\u3000b ")     // {"a", "b"}
//   utf8::to_lower("İSTANBUL")                // "i̇stanbul" (root locale: no Turkish rules)
//   utf8::floor_char_boundary("é", 1)         // 0
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One character at the start of a non-empty text: its code point (U+FFFD for an ill-formed sequence),
// its length in bytes (at least 1) and whether it was well-formed.
struct Char {
  char32_t code_point = 0;
  std::size_t size = 0;
  bool valid = false;
};
Char first_char(std::string_view text);

// Calls fn(Char, byte offset) for each character in order.
template <class F>
void for_each_char(std::string_view text, F&& fn) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = first_char(text.substr(i));
    fn(c, i);
    i += c.size;
  }
}

// Writes the UTF-8 form of code point `c` (at most U+10FFFF) at `out`, which has room for 4 bytes; returns
// how many bytes it wrote (1 to 4).
inline int encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Unicode properties (ICU): White_Space; Alphabetic or a numeric general category (Nd, Nl, No).
bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);
// The Alphabetic property alone (letters of every script, no digits).
bool is_alphabetic(char32_t c);

// The number of characters of the text.
std::size_t char_count(std::string_view text);

// The largest character boundary at or before byte `index` (the text's length when index is beyond it).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// The maximal runs of non-white-space characters, in order (slices of `text`; never an empty one).
std::vector<std::string_view> split_white_space(std::string_view text);

// The text without any white-space character.
std::string remove_white_space(std::string_view text);

// The full Unicode lower-case mapping in the root locale (no Turkish, Azeri or Lithuanian rules; final
// sigma by context). Ill-formed bytes are copied unchanged.
std::string to_lower(std::string_view text);
// The full Unicode upper-case mapping in the root locale ("ß" -> "SS").
std::string to_upper(std::string_view text);

}  // namespace zembra::utf8
