#include "vault/chunking.h"

#include <deque>

#include "util/utf8.h"

namespace zembra::vault {
namespace {

// Sentences of a long paragraph: a sentence ends after ".", "!" or "?" at the end of the paragraph or
// before a space or a line feed; each is trimmed, empty ones are dropped.
void split_sentences(std::string_view paragraph, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    std::string_view s = utf8::trim(paragraph.substr(start, end - start));
    if (!s.empty()) out.push_back(s);
    start = end;
  };
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char c = paragraph[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 == paragraph.size() || paragraph[i + 1] == ' ' || paragraph[i + 1] == '\n') emit(i + 1);
  }
  if (start < paragraph.size()) emit(paragraph.size());
}

// The units of the text in order: trimmed paragraphs, or their sentences (views into the text), or word
// pieces of those (kept in `pieces`).
std::vector<std::string_view> units_of(std::string_view text, std::deque<std::string>& pieces) {
  std::vector<std::string_view> units;
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = utf8::trim(text.substr(start, end - start));
    start = end + 2;
    if (paragraph.empty()) continue;
    if (paragraph.size() <= CHUNK_MAX_BYTES) {
      units.push_back(paragraph);
      continue;
    }
    sentences.clear();
    split_sentences(paragraph, sentences);
    for (std::string_view s : sentences) {
      if (s.size() <= CHUNK_MAX_BYTES) {
        units.push_back(s);
      } else {
        for (std::string& piece : split_long_sentence(s)) units.push_back(pieces.emplace_back(std::move(piece)));
      }
    }
  }
  return units;
}

// The tail of the emitted chunk's buffer that begins the next chunk.
std::string overlap_of(const std::string& buffer) {
  if (buffer.size() <= CHUNK_OVERLAP_BYTES) return buffer;
  std::string_view tail(buffer);
  std::size_t start = buffer.size() - CHUNK_OVERLAP_BYTES;
  // Forward to the next character boundary when the cut falls inside a character.
  while (start < buffer.size() && (static_cast<unsigned char>(buffer[start]) & 0xC0) == 0x80) ++start;
  tail.remove_prefix(start);
  if (const std::size_t space = tail.find(' '); space != std::string_view::npos) tail.remove_prefix(space + 1);
  return std::string(tail);
}

}  // namespace

std::vector<std::string> split_long_sentence(std::string_view sentence) {
  std::vector<std::string> pieces;
  std::string buffer;
  for (std::string_view word : utf8::split_white_space(sentence)) {
    if (buffer.empty()) {
      buffer.append(word);
    } else if (buffer.size() + 1 + word.size() <= CHUNK_MAX_BYTES) {
      buffer += ' ';
      buffer.append(word);
    } else {
      pieces.emplace_back(utf8::trim(buffer));
      buffer.assign(word);
    }
  }
  if (std::string_view rest = utf8::trim(buffer); !rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  std::deque<std::string> pieces;
  std::string buffer;
  for (std::string_view unit : units_of(text, pieces)) {
    if (buffer.empty()) {
      buffer.assign(unit);
    } else if (buffer.size() + 1 + unit.size() <= CHUNK_MAX_BYTES) {
      buffer += '\n';
      buffer += unit;
    } else {
      chunks.emplace_back(utf8::trim(buffer));
      buffer = overlap_of(buffer);
      if (!buffer.empty()) buffer += '\n';
      buffer += unit;
    }
  }
  if (std::string_view rest = utf8::trim(buffer); !rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

}  // namespace zembra::vault
