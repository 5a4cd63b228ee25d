#include "extractor/extractor.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "extractor/readers.h"
#include "platform/files.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

constexpr std::array<std::string_view, 11> kPlainText = {"txt", "md",   "csv", "json", "yaml", "yml",
                                                        "toml", "rs", "py",  "js",   "ts"};

// More than this many letters and digits make an unknown file text.
constexpr std::size_t kFallbackMinAlphanumeric = 50;

// The whole file, or "Cannot read file {path}: {error}": opened without blocking, a regular file only,
// at most `max_bytes` of it.
Result<std::string> read_whole_file(std::string_view path, std::uint64_t max_bytes) {
  auto bytes = platform::read_regular_file(std::filesystem::path(std::string(path)), max_bytes);
  if (!bytes) return fail("Cannot read file " + std::string(path) + ": " + bytes.error().message);
  return std::move(*bytes);
}

// The extension of a path: from its last component (the whole path when it has none or it is not
// UTF-8), the part after the last ".", or all of it without a "."; lower-cased.
std::string extension_of(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string_view name = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) name = path;
  const std::size_t dot = name.rfind('.');
  return utf8::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Result<std::string> plain_or_fallback(std::string_view extension, std::string_view bytes);

// Whether `text` is UTF-8, for a document's text that is nearly all ASCII: ASCII goes by 32 bytes at a
// time, and only each run of bytes from 0x80 up is checked as UTF-8. That is the same answer as checking
// the whole: an ASCII byte is a character of its own and never part of a longer one.
bool is_utf8_text(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    for (; end - p >= 32; p += 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    const char* const run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    if (p != run && !utf8::is_valid(std::string_view(run, static_cast<std::size_t>(p - run)))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> extract_text(std::string_view extension, std::string_view bytes) {
  Result<std::string> read = fail("");
  if (extension == "pdf") {
    read = pdf_text(bytes);
  } else if (extension == "docx") {
    read = docx_text(bytes);
  } else if (extension == "xlsx" || extension == "xls") {
    read = spreadsheet_text(bytes);
  } else {
    return plain_or_fallback(extension, bytes);
  }
  // The XML readers pass on whatever bytes a document holds: the text handed on is always UTF-8.
  if (read && !is_utf8_text(*read)) *read = utf8::to_valid_lossy(*read);
  return read;
}

namespace {

Result<std::string> plain_or_fallback(std::string_view extension, std::string_view bytes) {
  for (std::string_view plain : kPlainText)
    if (extension == plain) return utf8::to_valid_lossy(bytes);

  std::string text = utf8::to_valid_lossy(bytes);
  std::size_t alphanumeric = 0;
  for (std::size_t i = 0; i < text.size() && alphanumeric <= kFallbackMinAlphanumeric;) {
    const utf8::Char c = utf8::first_char(std::string_view(text).substr(i));
    if (utf8::is_alphanumeric(c.code_point)) ++alphanumeric;
    i += c.size;
  }
  if (alphanumeric > kFallbackMinAlphanumeric) return text;
  return fail("No text extractor for ." + std::string(extension) + " files");
}

}  // namespace

Result<std::string> extract_file_text(std::string_view path, std::uint64_t max_bytes) {
  auto bytes = read_whole_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = extract_text(extension_of(path), *bytes);
  if (!text) return text;
  const std::string_view kept = utf8::first_chars(*text, kFileTextMaxChars);
  if (kept.size() == text->size()) return text;
  return std::string(kept) + "\n\n[... file truncated to 8,000 characters for context ...]";
}

Result<std::string> read_file_base64(std::string_view path, std::uint64_t max_bytes) {
  auto bytes = read_whole_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Encoded in pieces whose size is a multiple of 3, so the pieces join without padding between them.
  constexpr std::size_t kPiece = 3 * (1 << 18);
  std::string out;
  out.reserve((bytes->size() + 2) / 3 * 4);
  std::string buf(kPiece / 3 * 4 + 1, '\0');
  for (std::size_t at = 0; at < bytes->size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes->size() - at);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                        reinterpret_cast<const unsigned char*>(bytes->data() + at), static_cast<int>(n));
    out.append(buf.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace zembra::extractor
