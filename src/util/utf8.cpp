/*
 * Validates, repairs, cuts, trims and changes the case of UTF-8 text that may hold ill-formed
 * bytes. next_sequence() decides what is well formed; first_char() adds the decoded code point for
 * code that looks at characters. An ill-formed piece counts as one invalid character of at least
 * one byte, so a loop that steps by its size moves on. Case mapping is left to ICU.
 */
#include "util/utf8.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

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
  // The range allowed for the second byte. E0 and F0 raise its lower end to shut out overlong
  // forms, ED lowers its upper end to shut out surrogates, and F4 to stay within U+10FFFF.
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
    // 0x80 to 0xC1 and 0xF5 upwards cannot start a sequence.
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      // The text ended inside a sequence that was correct so far, which error_text() reports
      // differently from a wrong byte.
      if (truncated) *truncated = true;
      return 0;
    }
    const uint8_t x = b(i);
    const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Counts the bytes accepted so far. In E2 82 41 the 82 raises it to 2 and the 41 is refused,
    // so the first two bytes form one bad piece and the 'A' is read again on its own.
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {  // runs of ASCII, the common case
      ++i;
      continue;
    }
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
      // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the
      // reserved size.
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
    // Steps over whole pieces, so the cut never splits a sequence: two characters of "éab" are
    // three bytes.
    i += len == 0 ? bad : len;
  }
  return text.substr(0, i);
}

namespace {

// `n` must be a length that next_sequence() returned for this position: nothing is checked here,
// and any value but 1, 2 or 3 is read as four bytes.
char32_t decode_at(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

Char first_char(std::string_view text) {
  if (text.empty()) return {};
  size_t bad = 0;
  const size_t n = next_sequence(text, bad);
  // The size lets the caller step over the bad piece, and the false flag tells it from a U+FFFD
  // that really stands in the text.
  if (n == 0) return {U'\uFFFD', bad, false};
  return {decode_at(text, 0, n), n, true};
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;  // ASCII without a property look-up
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 turns 'A'..'Z' into 'a'..'z' and brings no other ASCII character into that
  // range.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Numbers without the alphabetic property count as well, such as '½'.
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::size_t char_count(std::string_view text) {
  size_t count = 0;
  for_each_char(text, [&](Char, size_t) { ++count; });
  return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  // Also covers empty text, so text[index] below is in range.
  if (index >= text.size()) return text.size();
  if (!is_continuation(text[index])) return index;
  // A sequence reaches at most three bytes past its first byte; anything else is a lone byte.
  for (size_t back = 1; back <= 3 && back <= index; ++back) {
    const size_t p = index - back;
    if (is_continuation(text[p])) continue;
    // The byte belongs to the piece at `p` only if that piece reaches past `index`. In "é" (C3
    // A9), index 1 goes back to 0, where the size 2 exceeds 1, so the answer is 0. Otherwise it is
    // a stray continuation byte and its own boundary.
    return p + first_char(text.substr(p)).size > index ? p : index;
  }
  return index;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const Char c = first_char(text);
    if (!c.valid || !is_white_space(c.code_point)) break;
    text.remove_prefix(c.size);
  }
  while (!text.empty()) {
    // Finds the start of the last character, so that a space of several bytes, such as U+3000 with
    // three, is removed whole.
    const size_t start = floor_char_boundary(text, text.size() - 1);
    const Char c = first_char(text.substr(start));
    if (!c.valid || !is_white_space(c.code_point)) break;
    text.remove_suffix(c.size);
  }
  return text;
}

// The words are views into `text` and must not outlive its bytes. Blanks at the ends or in a row
// give no empty words.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open.
  size_t begin = std::string_view::npos;
  for_each_char(text, [&](Char c, size_t i) {
    const bool blank = c.valid && is_white_space(c.code_point);
    if (blank && begin != std::string_view::npos) {
      words.push_back(text.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (!blank && begin == std::string_view::npos) {
      begin = i;
    }
  });
  // A word that reaches the end has no blank after it to close it.
  if (begin != std::string_view::npos) words.push_back(text.substr(begin));
  return words;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](Char c, size_t i) {
    if (!c.valid || !is_white_space(c.code_point)) out.append(text.substr(i, c.size));
  });
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // ICU copies ill-formed sequences through unchanged.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, err);
  // On an ICU error any partial output is dropped and the text comes back unchanged.
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

// One character may become several, as 'ß' becomes "SS", so positions in the input do not carry
// over to the result.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, err);
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

}  // namespace zembra::utf8
