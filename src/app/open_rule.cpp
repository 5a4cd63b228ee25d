/*
 * Decides whether a file address may be opened and returns what to open. admit_local_open_target
 * needs the database pool first, then tries the vault's folders for anything but an smb address,
 * and only after that reads the NAS sources. admit_nas_target compares smb targets with the smb
 * sources, and checks other targets against the local sources that refused_nas_root lets through.
 * A target that no stage admits ends in an error.
 */
#include "app/open_rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/local_secret.h"
#include "connectors/gdrive_link.h"
#include "connectors/smb_share.h"
#include "db/pool.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "util/utf8.h"
#include "vault/open_rule.h"

namespace zembra::main {

namespace {

constexpr auto kNasListLimit = std::chrono::seconds(5);

bool starts_with_smb(std::string_view s) {
  constexpr std::string_view kScheme = "smb://";
  if (s.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kScheme[i]) return false;
  return true;
}

bool same_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

Result<std::string> admit_share_address(const std::string& target, const std::vector<NasOpenSource>& sources) {
  auto where = connectors::parse_smb_url(target);
  if (!where) return fail("not a usable share address");
  for (const auto& s : sources) {
    if (!s.enabled || s.kind != "smb") continue;
    auto root = connectors::parse_smb_url(s.path);
    if (!root) continue;
    // Host and share names ignore ASCII case, while the port must be equal: NAS matches nas.
    if (!same_ascii_ci(root->host, where->host) || root->port != where->port || !same_ascii_ci(root->share, where->share)) continue;
    // The target must lie at least one component below the source, so the source's own folder is
    // not admitted. This also keeps the std::equal below within where->path and guarantees that
    // back() has an element.
    if (where->path.size() <= root->path.size()) continue;
    // Whole components are compared, case included: a source path [a] covers [a, b.pdf] but
    // neither [ab, b.pdf] nor [A, b.pdf].
    if (!std::equal(root->path.begin(), root->path.end(), where->path.begin())) continue;
    // A file on a share shows no execute permission: what its name says it runs is refused, as a local
    // program or launcher is.
    if (vault::is_launcher_name(where->path.back())) return fail("a program or launcher on a share is never opened");
    return target;
  }
  return fail("the address lies outside every enabled network source");
}

// The program's own folders: a NAS source holding one of them or inside one admits nothing.
std::vector<std::filesystem::path> own_folders() {
  return {platform::paths::app_data_dir(), platform::paths::local_app_dir(), platform::paths::config_home() / "zembra-ai",
          platform::paths::exe_dir()};
}

}  // namespace

Result<std::vector<NasOpenSource>> parse_nas_sources(std::string_view body) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an array and so
  // fails in the same check.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return fail("the NAS source list is not a list");
  std::vector<NasOpenSource> out;
  for (const auto& item : doc) {
    // An entry of the wrong shape is skipped without failing the list; an empty list is a success,
    // not an error.
    if (!item.is_object()) continue;
    auto kind = item.find("kind");
    auto path = item.find("path");
    auto enabled = item.find("enabled");
    if (kind == item.end() || !kind->is_string() || path == item.end() || !path->is_string() || enabled == item.end() ||
        !enabled->is_boolean())
      continue;
    out.push_back({kind->get<std::string>(), path->get<std::string>(), enabled->get<bool>()});
  }
  return out;
}

// The root is resolved before it is compared, so a symlink or ".." leading to a refused folder is
// refused too. When resolving fails or gives no absolute path, the answer is also true.
bool refused_nas_root(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(root, ec);
  if (ec || real.empty() || !real.is_absolute()) return true;
  if (real == real.root_path()) return true;
  auto canon = [](const fs::path& p) {
    std::error_code e;
    fs::path c = fs::weakly_canonical(p, e);
    // A folder that cannot be resolved still takes part in the comparison, through its lexically
    // normalised path.
    return e ? p.lexically_normal() : c;
  };
  if (real == canon(platform::paths::home_dir())) return true;
  auto within = [](const fs::path& child, const fs::path& parent) {
    // True when all of parent's components begin child: /a/b holds /a/b/c and itself, but not
    // /a/bc.
    return std::mismatch(parent.begin(), parent.end(), child.begin(), child.end()).first == parent.end();
  };
  for (const fs::path& own : own_folders()) {
    if (own.empty()) continue;
    const fs::path o = canon(own);
    // Both directions count: with an own folder /opt/app, the sources /opt and /opt/app/data are
    // both refused.
    if (within(real, o) || within(o, real)) return true;
  }
  return false;
}

std::string own_folders_json() {
  // File names here need not be UTF-8, and dump() throws on invalid UTF-8, so each path is
  // converted first.
  nlohmann::json own = nlohmann::json::array();
  for (const auto& p : own_folders())
    if (!p.empty()) own.push_back(utf8::to_valid_lossy(p.string()));
  return nlohmann::json{{"home", utf8::to_valid_lossy(platform::paths::home_dir().string())}, {"own", own}}.dump();
}

Result<std::string> admit_nas_target(const std::string& target, const std::vector<NasOpenSource>& sources) {
  if (starts_with_smb(target)) return admit_share_address(target, sources);
  std::vector<std::filesystem::path> roots;
  // A source that is the whole computer, the home folder or holds the program's own files widens nothing,
  // whatever the backend's list says.
  for (const auto& s : sources)
    if (s.enabled && s.kind == "local" && !refused_nas_root(s.path)) roots.emplace_back(s.path);
  if (roots.empty()) return fail("no enabled local NAS source");
  auto path = vault::admit_local_file(target, roots);
  if (!path) return std::unexpected(path.error());
  return path->string();
}

NasSourceReader backend_nas_sources() {
  // Each call sends a new request and nothing is cached here, so the next open works with the list
  // the backend gives then.
  return []() -> Result<std::vector<NasOpenSource>> {
    platform::http::Request req;
    req.method = "GET";
    req.url = connectors::backend_url() + "/api/nas/paths";
    req.headers = {{"x-zembra-local", init_local_secret()}};
    req.timeout = kNasListLimit;
    auto r = platform::http::send(req);
    if (!r) return fail(fmt::format("the backend did not list the NAS sources: {}", r.error().message));
    if (r->status != 200) return fail(fmt::format("the backend answered {} for the NAS sources", r->status));
    return parse_nas_sources(r->body);
  };
}

Result<std::string> admit_local_open_target(const platform::StateRegistry& state, const std::string& target,
                                            const NasSourceReader& nas_sources) {
  const auto* pool = state.try_get<db::DbPool>();
  // This comes before the smb test, so share addresses are also refused until a pool is
  // registered.
  if (pool == nullptr) return fail("the vault is not open yet");
  if (!starts_with_smb(target)) {
    auto path = vault::admit_local_file(target, vault::local_open_roots(*pool));
    // A refusal by the vault is not final: its error is dropped and the NAS sources get their
    // turn.
    if (path) return path->string();
  }
  // Without a reader, smb addresses end here too, since the vault check above skipped them.
  if (!nas_sources) return fail("the file lies outside every vault folder");
  auto sources = nas_sources();
  if (!sources) return std::unexpected(sources.error());
  return admit_nas_target(target, *sources);
}

}  // namespace zembra::main
