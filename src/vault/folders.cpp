/*
 * Tests folder membership in C++ and again as an SQL fragment; both compare against folder_match's
 * two texts, so they must change together.
 */
#include "vault/folders.h"

#include <fmt/format.h>

namespace zembra::vault {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

FolderMatch folder_match(std::string_view folder) {
  FolderMatch m;
  m.exact = slashes(folder);
  std::string_view base = m.exact;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The closing slash keeps "/a/bc" out of "/a/b"; "/" alone leaves an empty base and gives "/"
  // again.
  m.prefix = std::string(base) + "/";
  return m;
}

bool is_under_folder(std::string_view path, std::string_view folder) {
  const std::string p = slashes(path);
  const FolderMatch m = folder_match(folder);
  if (p == m.exact) return true;
  // Keeps p[i] below in range; a shorter path cannot hold the prefix.
  if (p.size() < m.prefix.size()) return false;
  for (std::size_t i = 0; i < m.prefix.size(); ++i)
    if (ascii_lower(p[i]) != ascii_lower(m.prefix[i])) return false;
  return true;
}

// substr() and length() both count characters in text, so a non-ASCII prefix still lines up.
std::string under_folder_sql(std::string_view column, int exact_param, int prefix_param) {
  // `column` is one of the caller's own column names, never input.
  return fmt::format(
      "(replace({0}, '\\', '/') = ?{1} OR lower(substr(replace({0}, '\\', '/'), 1, length(?{2}))) = lower(?{2}))",
      column, exact_param, prefix_param);
}

}  // namespace zembra::vault
