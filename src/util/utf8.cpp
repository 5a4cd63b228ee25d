#include "util/utf8.h"

#include <cstdint>

namespace zembra::utf8 {
namespace {

// Length of the well-formed sequence at the start of `s`, or 0 with `bad` set to the length of the maximal
// ill-formed prefix (at least 1) that one U+FFFD replaces.
size_t next_sequence(std::string_view s, size_t& bad, bool* truncated = nullptr) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      if (truncated) *truncated = true;
      return 0;
    }
    const uint8_t x = b(i);
    const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const size_t n = next_sequence(bytes.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> error_text(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    bool truncated = false;
    const size_t n = next_sequence(bytes.substr(i), bad, &truncated);
    if (n == 0) {
      if (truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string to_valid_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const size_t n = next_sequence(bytes.substr(i), bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0, bad = 0;
  for (size_t chars = 0; chars < n && i < text.size(); ++chars) {
    const size_t len = next_sequence(text.substr(i), bad);
    i += len == 0 ? bad : len;
  }
  return text.substr(0, i);
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_at(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t bad = 0;
  while (!text.empty()) {
    const size_t n = next_sequence(text, bad);
    if (n == 0 || !is_white_space(decode_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const size_t n = next_sequence(text.substr(start), bad);
    if (n != text.size() - start || !is_white_space(decode_at(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace zembra::utf8
