/*
 * Keeps models on disk as manifests, filed by host, namespace, model and tag, and as blobs named
 * after their digest, which several manifests can share. Names and digests are checked while
 * parsing, before they become path components, and the Store methods build paths from them without
 * checking again. Listing walks the manifest tree rather than an index, and removal uses that
 * listing to decide which blobs no other manifest needs.
 */
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace zembra::model_server {

namespace {

// Each accepted part becomes one folder or file name, so slashes, a leading dot and ".." are
// refused. A colon is refused as well, which rules out a host with a port.
bool valid_part(std::string_view s, bool allow_upper) {
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
              (allow_upper && c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return s.find("..") == std::string_view::npos;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result is therefore never empty, and valid_part later refuses the empty pieces. The views point
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// The digest must be valid because it turns into a file name and is cut up for progress lines. A
// negative or fractional size is refused, while the media type may be absent.
Result<Layer> parse_layer(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("digest") || !j["digest"].is_string())
    return fail("manifest layer without a digest");
  Layer l;
  l.digest = j["digest"].get<std::string>();
  if (!is_valid_digest(l.digest)) return fail("manifest layer with an invalid digest: " + l.digest);
  if (j.contains("mediaType") && j["mediaType"].is_string()) l.media_type = j["mediaType"].get<std::string>();
  if (!j.contains("size") || !j["size"].is_number_unsigned()) return fail("manifest layer without a size");
  l.size = j["size"].get<std::uint64_t>();
  return l;
}

}  // namespace

// Gives the shortest form that parse_model_name reads back to the same name. With another host the
// namespace is kept even if it is the default, because two parts would be read as namespace and
// model.
std::string ModelName::display() const {
  std::string out;
  if (host != kDefaultHost) out = host + "/" + ns + "/";
  else if (ns != kDefaultNamespace) out = ns + "/";
  return out + model + ":" + tag;
}

Result<ModelName> parse_model_name(std::string_view text) {
  ModelName n{std::string(kDefaultHost), std::string(kDefaultNamespace), "", std::string(kDefaultTag)};
  std::string_view path = text;
  auto slash = text.rfind('/');
  auto colon = text.rfind(':');
  // Only a colon after the last slash starts a tag. "ns/m:v1" gives tag "v1" and path "ns/m",
  // while a colon in an earlier part stays there and fails the check below.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    n.tag = std::string(text.substr(colon + 1));
    path = text.substr(0, colon);
  }
  auto parts = split(path, '/');
  if (parts.size() > 3) return fail("invalid model name");
  n.model = std::string(parts.back());
  // Parts are filled from the right: one is the model, two add the namespace, three add the host.
  // Those left out keep their defaults.
  if (parts.size() >= 2) n.ns = std::string(parts[parts.size() - 2]);
  if (parts.size() == 3) n.host = std::string(parts[0]);
  if (!valid_part(n.host, false) || !valid_part(n.ns, false) || !valid_part(n.model, false) ||
      !valid_part(n.tag, true))
    return fail("invalid model name");
  return n;
}

// Accepts exactly 71 characters, 7 for the prefix and 64 lowercase hex digits. Refusing uppercase
// gives each digest a single spelling and so a single blob file.
bool is_valid_digest(std::string_view d) {
  constexpr std::string_view prefix = "sha256:";
  if (d.size() != prefix.size() + 64 || d.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(d.begin() + prefix.size(), d.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns the first match or null. The pointer refers into layers and is valid only while this
// manifest lives unchanged.
const Layer* Manifest::model_layer() const {
  for (const auto& l : layers)
    if (l.media_type == kModelMediaType) return &l;
  return nullptr;
}

std::uint64_t Manifest::total_size() const {
  std::uint64_t total = config ? config->size : 0;
  for (const auto& l : layers) total += l.size;
  return total;
}

// Lists the layers first and the config last, without removing duplicates. The pointers refer into
// this manifest, so it must outlive them.
std::vector<const Layer*> Manifest::blobs() const {
  std::vector<const Layer*> out;
  for (const auto& l : layers) out.push_back(&l);
  if (config) out.push_back(&*config);
  return out;
}

// One bad layer or config fails the whole manifest, but a null config counts as none and an empty
// layers array is accepted.
Result<Manifest> parse_manifest(std::string raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("manifest is not JSON");
  Manifest m;
  if (j.contains("config") && !j["config"].is_null()) {
    auto c = parse_layer(j["config"]);
    if (!c) return std::unexpected(c.error());
    m.config = *c;
  }
  if (!j.contains("layers") || !j["layers"].is_array()) return fail("manifest without layers");
  for (const auto& lj : j["layers"]) {
    auto l = parse_layer(lj);
    if (!l) return std::unexpected(l.error());
    m.layers.push_back(*l);
  }
  // The original text is kept, so pull_model stores the registry's bytes as received instead of a
  // new serialization.
  m.raw = std::move(raw);
  return m;
}

Store::Store(fs::path root) : root_(std::move(root)) {}

// Turns "sha256:ab..." into "blobs/sha256-ab...".
fs::path Store::blob_path(std::string_view digest) const {
  std::string name(digest);
  std::replace(name.begin(), name.end(), ':', '-');
  return root_ / "blobs" / name;
}

fs::path Store::partial_path(std::string_view digest) const {
  auto p = blob_path(digest);
  p += "-partial";
  return p;
}

// These four levels are the layout list() expects; a change here must be made there too.
fs::path Store::manifest_path(const ModelName& n) const {
  return root_ / "manifests" / n.host / n.ns / n.model / n.tag;
}

Result<Manifest> Store::read_manifest(const ModelName& name) const {
  std::ifstream in(manifest_path(name), std::ios::binary);
  if (!in) return fail("not found");
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_manifest(ss.str());
}

// Writes a temporary file beside the target and renames it over, so a reader opens either the old
// manifest or the new one, never a half-written one.
Result<void> Store::write_manifest(const ModelName& name, std::string_view raw) const {
  auto path = manifest_path(name);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    // Buffered write errors may show only on flushing, so this must come before the stream is
    // tested.
    out.flush();
    if (!out) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("cannot write " + path.string());
  }
  return {};
}

std::vector<Store::Entry> Store::list() const {
  std::vector<Entry> out;
  std::error_code ec;
  auto base = root_ / "manifests";
  // If the manifests folder does not exist, ec is set and the loop is never entered, which gives
  // an empty list.
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto rel = fs::relative(it->path(), base, ec);
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    // A manifest lies exactly four levels deep, so "host/ns/model/tag" passes and files at other
    // depths are skipped.
    if (parts.size() != 4) continue;
    ModelName n{parts[0], parts[1], parts[2], parts[3]};
    if (!valid_part(n.host, false) || !valid_part(n.ns, false) || !valid_part(n.model, false) ||
        !valid_part(n.tag, true))
      continue;  // temp files and foreign names are not models
    auto m = read_manifest(n);
    if (!m) continue;
    out.push_back(Entry{n, std::move(*m), it->last_write_time(ec)});
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.name.display() < b.name.display(); });
  return out;
}

// The manifest is read before its file is deleted, because its blob list is needed afterwards. If
// it cannot be parsed, the file is still removed but no blobs are.
Result<void> Store::remove(const ModelName& name) const {
  auto path = manifest_path(name);
  auto m = read_manifest(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("not found");
  if (!fs::remove(path, ec) || ec) return fail("cannot remove " + path.string() + ": " + ec.message());
  // Empty model and namespace folders go with their last tag.
  for (auto dir = path.parent_path(); dir != root_ / "manifests" && fs::is_empty(dir, ec) && !ec;
       dir = dir.parent_path())
    fs::remove(dir, ec);
  if (!m) return {};
  // list() runs after the manifest is gone, so its own references no longer count. If two tags
  // share a layer, removing the first keeps that blob and removing the second deletes it.
  std::set<std::string> still_used;
  for (const auto& e : list())
    for (const auto* l : e.manifest.blobs()) still_used.insert(l->digest);
  for (const auto* l : m->blobs())
    if (!still_used.contains(l->digest)) fs::remove(blob_path(l->digest), ec);
  return {};
}

fs::path default_store_root() {
  // A variable that is set but empty is treated like an unset one.
  if (const char* d = std::getenv("ZEMBRA_MODEL_STORE"); d && *d) return fs::path(d);
  return platform::paths::home_dir() / ".ollama" / "models";
}

}  // namespace zembra::model_server
