#pragma once
// The constant table of the embedded UI: every file of the built front-end as one brotli stream, plus the
// CSP script sources (SHA-256 of every script file; per HTML page, of every inline script). The program's
// table is generated at build time (scripts/gen-asset-table.py); tests build small tables of their own.
#include <cstddef>
#include <span>
#include <string_view>

namespace zembra::ui_host {

struct AssetEntry {
  std::string_view key;        // absolute path in the front-end folder, "/" separators: "/index.html"
  const unsigned char* data;   // one complete brotli stream
  std::size_t size;
};

struct PageSources {
  std::string_view key;                      // an HTML key: "/index.html"
  std::span<const std::string_view> sources; // "'sha256-…'" per inline script, in page order
};

struct AssetTable {
  std::span<const AssetEntry> entries;           // sorted by key
  std::span<const std::string_view> global_sources;  // one per script file of the bundle
  std::span<const PageSources> pages;            // sorted by key
};

// The table compiled into the program.
const AssetTable& embedded_asset_table();

}  // namespace zembra::ui_host
