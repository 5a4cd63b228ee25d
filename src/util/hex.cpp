/*
 * Converts between bytes and hexadecimal text, with nibble() as the digit parser of both decoders.
 * from_hex() only tells that the text is bad, while decode_hex() goes character by character so
 * that it can name the first bad one, shown through quoted_byte().
 */
#include "util/hex.h"

namespace zembra::util {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is no digit; callers must test for -1 before they
// combine two halves.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first: 0x3a gives '3', then 'a'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

namespace {

// The byte as a quoted character with the usual escapes; bytes from 0x80 are the Latin-1 characters.
std::string quoted_byte(std::uint8_t b) {
  std::string out = "'";
  switch (b) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (b >= 0x10) out += kHex[b >> 4];
        out += kHex[b & 0x0f];
        out += '}';
      } else if (b < 0x80) {
        out += static_cast<char>(b);
      } else {  // U+0080..U+00FF in UTF-8
        // For example, 0xe9 becomes the two bytes 0xc3 0xa9.
        out += static_cast<char>(0xc0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3f));
      }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = nibble(text[i]);
    if (v < 0)
      return fail("Invalid character " + quoted_byte(static_cast<std::uint8_t>(text[i])) + " at position " +
                  std::to_string(i));
    // An even position stores the high half and the odd one after it adds the low half: "3a" gives
    // 0x30, then 0x3a.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace zembra::util
