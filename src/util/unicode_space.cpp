#include "util/unicode_space.h"

#include <cstdint>

namespace zembra::util {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space characters are all below U+10000, so one to three bytes.
// Decodes the well-formed sequence of `n` bytes at s[i] (n from the lead byte), or returns false.
bool decode(std::string_view s, size_t i, size_t& n, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) {
    n = 1;
    cp = c;
    return true;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return false;
  cp = n == 2 ? ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu) : ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if (n == 3 && cp < 0x800) return false;  // overlong
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t n = 0;
  char32_t cp = 0;
  while (!text.empty() && decode(text, 0, n, cp) && is_white_space(cp)) text.remove_prefix(n);
  while (!text.empty()) {
    size_t start = text.size() - 1;  // step back over continuation bytes to the lead byte
    while (start > 0 && text.size() - start < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!decode(text, start, n, cp) || start + n != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace zembra::util
