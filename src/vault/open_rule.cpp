/*
 * Checks a path before it is opened: it is resolved to its real location, the file there is tested
 * for type, permissions and extension, and the result must lie in one of the roots the caller
 * passes. The roots come from the database plus the receive folder. A separate test judges a bare
 * file name by its extension, without touching the disk.
 */
#include "vault/open_rule.h"

#include <sys/stat.h>

#include <algorithm>

#include "node/receive_folder.h"

namespace zembra::vault {

namespace fs = std::filesystem;

namespace {

// True when `path` is `root` itself or lies below it (both already canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters: for root /home/me/Docs and path
  // /home/me/Docs2/a.pdf the walk stops at Docs against Docs2, so the root is not used up and the
  // answer is false.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

std::string lower_ascii(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool is_launcher_name(std::string_view name) {
  static constexpr std::string_view kRunnable[] = {
      "desktop", "directory", "kdelnk", "sh",   "bash", "zsh",  "csh",        "ksh",     "fish", "command", "tool",
      "run",     "bin",       "out",    "elf",  "so",   "appimage", "flatpakref", "flatpakrepo", "snap", "deb", "rpm",
      "apk",     "exe",       "com",    "bat",  "cmd",  "msi",  "msp",        "scr",     "pif",  "cpl",  "lnk", "url",
      "reg",     "hta",       "ps1",    "psm1", "vbs",  "vbe",  "js",         "jse",     "wsf",  "wsh",  "jar", "py",
      "pyw",     "pl",        "rb",     "php",  "app",  "pkg",  "dmg",        "x86_64"};
  if (name.empty() || name.back() == '.' || name.back() == ' ') return true;  // a name some systems read without its end
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the part after the last dot counts: "setup.tar.RUN" gives "run", and ".sh" gives "sh".
  const std::string ext = lower_ascii(std::string(name.substr(dot + 1)));
  return std::find(std::begin(kRunnable), std::end(kRunnable), ext) != std::end(kRunnable);
}

Result<fs::path> admit_local_file(std::string_view target, const std::vector<fs::path>& roots) {
  // C file calls stop at a NUL, so a target holding one would be tested as a shorter path than the
  // string given.
  if (target.empty() || target.find('\0') != std::string_view::npos) return fail("not a file path");
  fs::path given(target);
  if (!given.is_absolute()) return fail("not an absolute file path");
  std::error_code ec;
  fs::path real = fs::canonical(given, ec);
  if (ec) return fail("no such file");
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail("no such file");
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return fail("an executable file is never opened");
  // Both names are tested because a link and its target can differ in extension, in either
  // direction.
  if (lower_ascii(real.extension().string()) == ".desktop" || lower_ascii(given.extension().string()) == ".desktop")
    return fail("a desktop launcher is never opened");
  for (const fs::path& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    // Roots are resolved like the target; otherwise a root reached through a link would match none
    // of its own files.
    fs::path real_root = fs::canonical(root, ec);
    if (ec || !fs::is_directory(real_root, ec)) continue;
    if (inside(real, real_root)) return real;
  }
  return fail("the file lies outside every vault folder");
}

std::vector<fs::path> local_open_roots(const db::DbPool& pool) {
  std::vector<fs::path> roots;
  if (auto rows = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC"); rows) {
    for (const db::Row& row : *rows) roots.emplace_back(row[0].as_text());
  }
  roots.push_back(p2p::receive_folder());
  return roots;
}

}  // namespace zembra::vault
