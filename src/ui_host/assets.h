#pragma once
// The embedded UI asset bundle: exact-key lookup with per-request decompression, the request-to-key rules
// of the local asset protocol, and the content-security policy that HTML responses carry.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_host/asset_table.h"
#include "util/result.h"

namespace zembra::ui_host {

// One response of the asset protocol.
struct ServedAsset {
  std::string key;            // the key that was served, e.g. "/chat.html"
  std::string body;           // decompressed bytes
  std::string mime_type;
  std::optional<std::string> csp;  // set for HTML: the policy completed with its script-src directive
};

// Pages name the backend service's origin in this tag as built; HTML responses carry the running
// program's origin in its place.
inline constexpr std::string_view kBackendMetaAsBuilt = R"(<meta name="zembra-backend" content="http://localhost:4003")";

class AssetBundle {
 public:
  // `csp` is the configured policy that HTML responses carry once completed with the page's script sources;
  // `backend_origin` (when not empty) replaces the built-in backend origin of kBackendMetaAsBuilt in them.
  AssetBundle(const AssetTable& table, std::string csp, std::string backend_origin = {});

  // Called once when the application is built; the table needs no preparation.
  void setup() const {}

  // The file's bytes for an exact key, decompressed into a new buffer; nothing when the key is unknown or
  // its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;

  // Every entry as (key, stored compressed bytes), in table order.
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> iterate() const;

  // The global script sources followed by the page's own; only the global ones for a key that is no page.
  std::vector<std::string_view> script_hashes(std::string_view html_key) const;

  // Maps a request path (possibly with query or fragment) to a key and serves it, falling back to
  // "/index.html". Fails with "asset not found: {}" when even that is missing.
  Result<ServedAsset> serve(std::string_view request_path) const;

  // The key a request path is tried under first ("/" → "/index.html", "/chat/?x" → "/chat").
  static std::string request_key(std::string_view request_path);

  const std::string& csp() const { return csp_; }

 private:
  const AssetEntry* find(std::string_view key) const;

  const AssetTable& table_;
  std::string csp_;
  std::string backend_meta_;  // kBackendMetaAsBuilt with the running origin; empty: served as built
};

// Adds the script sources to a policy: into its script-src directive (with 'self' when it lacks it), or as
// a new script-src directive "'self' <sources>" when the policy has none.
std::string complete_csp(std::string_view policy, std::span<const std::string_view> script_sources);

// Streaming brotli decode with 4 KiB buffers; nothing when the stream is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// "text/html; charset=utf-8" for ".html" and so on; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

}  // namespace zembra::ui_host
