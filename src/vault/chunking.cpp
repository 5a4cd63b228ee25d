#include "vault/chunking.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.h"

namespace zembra::vault {
namespace {

// One pass over the text, no list of its pieces: the units go straight into the chunk being filled, each
// chunk is built once in a string sized for it up front and then moved into the result. The scans for
// paragraph breaks and sentence stops look at 16 bytes at a time; UTF-8 is decoded only where a byte at
// the edge of a piece is not ASCII.

constexpr std::size_t npos = std::string_view::npos;

// The first "\n\n" at or after `from`, or npos.
std::size_t find_break(std::string_view s, std::size_t from) {
  const char* d = s.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 17 <= s.size(); i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const int bits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(after, lf)));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i + 1 < s.size(); ++i)
    if (d[i] == '\n' && d[i + 1] == '\n') return i;
  return npos;
}

// The first ".", "!" or "?" at or after `from`, or npos.
std::size_t find_stop(std::string_view s, std::size_t from) {
  const char* d = s.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.'), bang = _mm_set1_epi8('!'), question = _mm_set1_epi8('?');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, bang)), _mm_cmpeq_epi8(v, question));
    if (const int bits = _mm_movemask_epi8(hit); bits != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < s.size(); ++i)
    if (d[i] == '.' || d[i] == '!' || d[i] == '?') return i;
  return npos;
}

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// utf8::trim, with the ASCII ends handled here; utf8::trim looks only at what remains when an end is not
// ASCII (taking ASCII white space off first does not change what it keeps).
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return utf8::trim(s);
  return s;
}

// Calls fn(word) for each maximal run of characters that are not white space (as utf8::split_white_space).
template <class F>
void for_each_word(std::string_view text, F&& fn) {
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    bool blank;
    if (byte < 0x80) {
      blank = is_ascii_space(static_cast<char>(byte));
    } else {
      const utf8::Char c = utf8::first_char(text.substr(i));
      blank = c.valid && utf8::is_white_space(c.code_point);
      size = c.size;
    }
    if (blank && begin != std::string_view::npos) {
      fn(text.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (!blank && begin == std::string_view::npos) {
      begin = i;
    }
    i += size;
  }
  if (begin != std::string_view::npos) fn(text.substr(begin));
}

// Calls fn(sentence) for the sentences of a long paragraph: a sentence ends after ".", "!" or "?" at the
// end of the paragraph or before a space or a line feed; each is trimmed, empty ones are dropped.
template <class F>
void for_each_sentence(std::string_view paragraph, F&& fn) {
  std::size_t start = 0;
  for (std::size_t i = find_stop(paragraph, 0); i != npos; i = find_stop(paragraph, i + 1)) {
    if (i + 1 == paragraph.size() || paragraph[i + 1] == ' ' || paragraph[i + 1] == '\n') {
      if (std::string_view s = trim(paragraph.substr(start, i + 1 - start)); !s.empty()) fn(s);
      start = i + 1;
    }
  }
  if (start < paragraph.size())
    if (std::string_view s = trim(paragraph.substr(start)); !s.empty()) fn(s);
}

// Calls fn(unit) for the units of the text in order: trimmed paragraphs, or their sentences, or word
// pieces of those (built as split_long_sentence builds them).
template <class F>
void for_each_unit(std::string_view text, F&& fn) {
  std::string piece;
  auto unit_of_sentence = [&](std::string_view s) {
    if (s.size() <= CHUNK_MAX_BYTES) return fn(s);
    piece.clear();
    for_each_word(s, [&](std::string_view word) {
      if (piece.empty()) {
        piece.append(word);
      } else if (piece.size() + 1 + word.size() <= CHUNK_MAX_BYTES) {
        piece += ' ';
        piece.append(word);
      } else {
        fn(trim(piece));
        piece.assign(word);
      }
    });
    if (std::string_view rest = trim(piece); !rest.empty()) fn(rest);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = find_break(text, start);
    if (end == npos) end = text.size();
    std::string_view paragraph = trim(text.substr(start, end - start));
    start = end + 2;
    if (paragraph.empty()) continue;
    if (paragraph.size() <= CHUNK_MAX_BYTES) {
      fn(paragraph);
      continue;
    }
    for_each_sentence(paragraph, unit_of_sentence);
  }
}

// The tail of the emitted chunk's buffer that begins the next chunk.
std::string_view overlap_of(std::string_view buffer) {
  if (buffer.size() <= CHUNK_OVERLAP_BYTES) return buffer;
  std::size_t start = buffer.size() - CHUNK_OVERLAP_BYTES;
  // Forward to the next character boundary when the cut falls inside a character.
  while (start < buffer.size() && (static_cast<unsigned char>(buffer[start]) & 0xC0) == 0x80) ++start;
  std::string_view tail = buffer.substr(start);
  if (const std::size_t space = tail.find(' '); space != std::string_view::npos) tail.remove_prefix(space + 1);
  return tail;
}

// Room for the largest chunk of units up to CHUNK_MAX_BYTES: an overlap, a line feed and a unit.
constexpr std::size_t kChunkCapacity = CHUNK_OVERLAP_BYTES + 1 + CHUNK_MAX_BYTES;

}  // namespace

std::vector<std::string> split_long_sentence(std::string_view sentence) {
  std::vector<std::string> pieces;
  std::string buffer;
  for_each_word(sentence, [&](std::string_view word) {
    if (buffer.empty()) {
      buffer.append(word);
    } else if (buffer.size() + 1 + word.size() <= CHUNK_MAX_BYTES) {
      buffer += ' ';
      buffer.append(word);
    } else {
      pieces.emplace_back(trim(buffer));
      buffer.assign(word);
    }
  });
  if (std::string_view rest = trim(buffer); !rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  chunks.reserve(text.size() / (CHUNK_MAX_BYTES - CHUNK_OVERLAP_BYTES) + 1);
  std::string buffer;
  buffer.reserve(kChunkCapacity);
  for_each_unit(text, [&](std::string_view unit) {
    if (buffer.empty()) {
      buffer.assign(unit);
    } else if (buffer.size() + 1 + unit.size() <= CHUNK_MAX_BYTES) {
      buffer += '\n';
      buffer += unit;
    } else {
      const std::string_view overlap = overlap_of(buffer);
      std::string next;
      next.reserve(std::max(kChunkCapacity, overlap.size() + 1 + unit.size()));
      next.assign(overlap);
      if (!next.empty()) next += '\n';
      next += unit;
      // The chunk is the buffer itself unless trimming takes something off.
      if (const std::string_view chunk = trim(buffer); chunk.size() == buffer.size())
        chunks.push_back(std::move(buffer));
      else
        chunks.emplace_back(chunk);
      buffer = std::move(next);
    }
  });
  if (std::string_view rest = trim(buffer); !rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

}  // namespace zembra::vault
