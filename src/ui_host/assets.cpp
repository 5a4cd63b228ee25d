/*
 * Turns request paths into ready-to-send files from a constant table of brotli streams. serve()
 * normalises the path to a key, tries a few variants of it, falls back to the index page, and
 * decompresses the match anew on each request. HTML pages also get their policy completed with
 * script hashes and their backend meta tag rewritten. Lookups are binary searches, so entries and
 * pages must be sorted by key. The views that iterate() and script_hashes() return point into the
 * table's data, which must outlive them.
 */
#include "ui_host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "platform/log.h"

namespace zembra::ui_host {

namespace {

constexpr std::size_t kBufferSize = 4096;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Decodes in 4096-byte steps and returns the text only if the stream is complete and nothing
// follows it. An empty input yields nullopt, because the decoder never reaches its success state.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<uint8_t, kBufferSize> in_buf{};
  std::array<uint8_t, kBufferSize> out_buf{};
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const uint8_t* next_in = in_buf.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Input is refilled only when the decoder asks for it. If it stopped because the output buffer
    // was full, the unread input stays and the next round only offers fresh output space. A stream
    // of 10000 bytes is fed as 4096, 4096 and 1808.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (offset >= stream.size()) break;  // truncated stream
      available_in = std::min(kBufferSize, stream.size() - offset);
      std::copy_n(stream.data() + offset, available_in, in_buf.data());
      offset += available_in;
      next_in = in_buf.data();
    }
    std::size_t available_out = out_buf.size();
    uint8_t* next_out = out_buf.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is what the decoder left unused, so the difference is the number of bytes
    // written in this round.
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream make it damaged as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || offset != stream.size()) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  // The comparison is case-sensitive. Each extension starts with its only dot, so none is a suffix
  // of another (".json" does not end in ".js") and the order of the table does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return type;
  }
  return "application/octet-stream";
}

// Splits the policy at ";", trims spaces and drops empty parts, then joins the directives again
// with "; ". For example, "default-src 'self';" with the source 'sha256-A' becomes "default-src
// 'self'; script-src 'self' 'sha256-A'", without the final semicolon.
std::string complete_csp(std::string_view policy, std::span<const std::string_view> script_sources) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) directives.emplace_back(d);
    start = end + 1;
  }
  auto sources_text = [&] {
    std::string s;
    for (auto src : script_sources) {
      s += ' ';
      s += src;
    }
    return s;
  };
  bool found = false;
  for (auto& d : directives) {
    // The space in the prefix keeps directives such as "script-src-elem" from being taken for
    // script-src.
    if (d == "script-src" || d.starts_with("script-src ")) {
      found = true;
      if (d.find(" 'self'") == std::string::npos) d += " 'self'";
      d += sources_text();
    }
  }
  // Without a script-src directive browsers apply default-src to scripts, and the hashes would
  // have no place to stand.
  if (!found) directives.push_back("script-src 'self'" + sources_text());
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AssetBundle::AssetBundle(const AssetTable& table, std::string csp, std::string backend_origin)
    : table_(table), csp_(std::move(csp)) {
  // With an empty origin the replacement text stays empty, and serve() takes that as a sign to
  // leave the page's tag alone. The text does not close the tag, so the page has to supply the
  // rest.
  if (!backend_origin.empty())
    backend_meta_ = R"(<meta name="zembra-backend" content=")" + backend_origin + "\"";
}

const AssetEntry* AssetBundle::find(std::string_view key) const {
  auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, so a missing key lands on its
  // neighbour or the end and has to be told apart here.
  if (it == table_.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetBundle::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // A damaged stream also gives nullopt, so serve() treats it like a missing file and moves on to
  // the next candidate.
  return brotli_decompress({entry->data, entry->size});
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> AssetBundle::iterate() const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  out.reserve(table_.entries.size());
  for (const auto& e : table_.entries) out.emplace_back(e.key, std::span<const unsigned char>(e.data, e.size));
  return out;
}

std::vector<std::string_view> AssetBundle::script_hashes(std::string_view html_key) const {
  std::vector<std::string_view> out(table_.global_sources.begin(), table_.global_sources.end());
  auto it = std::lower_bound(table_.pages.begin(), table_.pages.end(), html_key,
                             [](const PageSources& p, std::string_view k) { return p.key < k; });
  // A page without an entry of its own gets just the bundle-wide sources.
  if (it != table_.pages.end() && it->key == html_key) out.insert(out.end(), it->sources.begin(), it->sources.end());
  return out;
}

// Makes a table key from a request path: "/docs//./intro/?x=1" loses its query and final slash and
// becomes "/docs/intro". A ".." component is kept as an ordinary name, since keys are only
// compared with table entries.
std::string AssetBundle::request_key(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) path = "index.html";
  // Normalise into "/"-separated components: empty and "." components go away.
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // Reached when the path holds nothing but empty and "." components, such as "/.".
  if (key.empty()) key = "/index.html";
  return key;
}

Result<ServedAsset> AssetBundle::serve(std::string_view request_path) const {
  const std::string key = request_key(request_path);
  std::string served;
  std::optional<std::string> body;
  // The exact key wins over the page variants: "/settings" is tried as "/settings",
  // "/settings.html" and "/settings/index.html", in that order.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    body = get(candidate);
    if (body) {
      served = candidate;
      break;
    }
  }
  if (!body) {
    log::debug("ui_host", "Asset `{}` not found; fallback to index.html", key);
    served = "/index.html";
    body = get(served);
    if (!body) return fail(fmt::format("asset not found: {}", key));
  }
  ServedAsset out;
  // The type and the hashes follow the file that was found, not the request: "/settings" has no
  // extension, but its page must go out as HTML.
  out.mime_type = std::string(mime_type_for(served));
  if (ends_with(served, ".html")) {
    out.csp = complete_csp(csp_, script_hashes(served));
    if (!backend_meta_.empty()) {
      // Only the first occurrence is replaced, and a page without the text goes out unchanged.
      if (auto at = body->find(kBackendMetaAsBuilt); at != std::string::npos)
        body->replace(at, kBackendMetaAsBuilt.size(), backend_meta_);
    }
  }
  // Moved only now, because the type, the suffix test and the hash lookup above still read
  // `served`.
  out.key = std::move(served);
  out.body = std::move(*body);
  return out;
}

}  // namespace zembra::ui_host
