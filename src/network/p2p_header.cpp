/*
 * Turns the bytes a peer sends at the head of a file stream into a bounded name length and a bare
 * file name without directories.
 */
#include "network/p2p_header.h"

#include "util/utf8.h"

namespace zembra::p2p {

std::optional<std::uint64_t> decode_name_length(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t len = 0;
  // The last byte is the most significant: 05 01 00 00 00 00 00 00 gives 1 * 256 + 5 = 261.
  for (int i = 7; i >= 0; --i) len = (len << 8) | bytes[static_cast<std::size_t>(i)];
  if (len > kMaxNameBytes) return std::nullopt;
  return len;
}

std::optional<std::string> stored_name(std::span<const std::uint8_t> name) {
  auto last = final_component(
      utf8::to_valid_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size())), true);
  if (!last || last->find('\0') != std::string::npos) return std::nullopt;
  return last;
}

std::optional<std::string> final_component(std::string_view path, bool backslash) {
  auto is_sep = [&](char ch) { return ch == '/' || (backslash && ch == '\\'); };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_sep(path[start - 1])) --start;
  std::string_view last = path.substr(start);
  // A drive prefix ("C:name", or "C:" alone) is not part of the name.
  if (backslash && start == 0 && last.size() >= 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'))) {
    last.remove_prefix(2);
  }
  // "C:" alone ends up empty here, like "" and "///". ".." must go as well, since it would name
  // the parent folder.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace zembra::p2p
