/*
 * Finds, fetches, checks and installs a new version of the program. A manifest from the endpoint
 * becomes an offer; its package goes to a temporary file, and once its signature and signed
 * comment hold it is unpacked into a staging folder beside the program and switched in by renames.
 * What lies in the program's folder shows how far a switch got, so that the next start or
 * installation can finish or undo it. A process-wide mutex and a lock on the folder keep
 * installations apart.
 */
#include "system_commands/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ui_host/app_config.h"
#include "util/hex.h"
#include "util/random.h"

namespace fs = std::filesystem;

namespace zembra::system_commands {
namespace {

namespace http = platform::http;

#if defined(__aarch64__)
// Fills {{arch}} in the endpoint and ends the target name that the package's signature must carry.
// A build for anything but 64-bit ARM reports x86_64.
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// The most a manifest may hold.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr int kMaxRedirects = 5;
// The staging, retired and journal names share the prefix ".update-", which switch_package refuses
// in a package, so no packaged entry can collide with them. They are also how repair() recognises
// an earlier attempt: after a rename here, leftovers under the old names would go unnoticed.
constexpr std::string_view kStagingName = ".update-staging";
constexpr std::string_view kRetiredName = ".update-retired";
constexpr std::string_view kSwapJournalName = ".update-swap";
constexpr std::string_view kPreviousSuffix = ".previous";
constexpr std::string_view kUpdateLeftoverPrefix = ".update-";

// ---- transport ----

bool is_loopback_address(const std::string& address) {
  if (address == "::1") return true;
  std::string_view v4 = address;
  if (v4.starts_with("::ffff:")) v4.remove_prefix(7);
  return v4.starts_with("127.") && std::count(v4.begin(), v4.end(), '.') == 3;
}

// The request for `url`: https, or http to a loopback host (then the resolved addresses must be loopback
// too). Anything else is refused before a byte is sent.
Result<http::Request> request_for(const std::string& url) {
  http::Request req;
  req.url = url;
  if (url.starts_with("https://")) return req;
  // After the host only a port, a slash or the end may follow, so a host such as localhost.example
  // does not match. The pattern sees just the text of the URL; since the name localhost could
  // resolve elsewhere, the address filter set below is needed as well.
  static const std::regex kLoopbackHttp(
      R"(^http://(localhost|127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\])(:\d{1,5})?(/.*)?$)", std::regex::icase);
  if (!std::regex_match(url, kLoopbackHttp))
    return fail("insecure transport refused: only https (or http to a loopback address) is used");
  req.allow_address = is_loopback_address;
  return req;
}

std::string fill_endpoint(std::string text, const UpdaterSettings& s) {
  const std::pair<std::string_view, const std::string*> slots[] = {
      {"{{target}}", &s.target}, {"{{arch}}", &s.arch}, {"{{current_version}}", &s.current_version}};
  // The search goes on after the inserted value, so a value that itself contains a slot is not
  // expanded again and the loop comes to an end.
  for (const auto& [slot, value] : slots)
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value->size()))
      text.replace(at, slot.size(), *value);
  return text;
}

// A redirect target resolved against the URL it came from (absolute URLs and absolute paths only).
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
  // Plain http is let through here because download() passes the result to request_for on the next
  // hop, and the transport rule is applied there.
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  // "//host/path" would name another host while looking like a path, so it is refused together
  // with relative paths.
  if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
  auto scheme_end = from.find("://");
  // Keeps scheme, host and port and drops the old path. `from` has already passed request_for, so
  // "://" is present and the search starts just behind it; without a later slash the whole of
  // `from` is the base.
  auto host_end = from.find('/', scheme_end + 3);
  return (host_end == std::string::npos ? from : from.substr(0, host_end)) + location;
}

// ---- the manifest ----

Result<std::optional<std::string>> optional_text(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  // A missing key and an explicit null both mean no value; a number or an object under the key is
  // an error and is not ignored.
  if (it == manifest.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("invalid update manifest: `{}` is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  // Empty text counts as missing, so an offer that was read has a version, a URL and a signature
  // with content.
  if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fail(fmt::format("invalid update manifest: `{}` is missing", key));
  return it->get<std::string>();
}

Result<UpdateOffer> read_manifest(const std::string& body) {
  // With exceptions switched off, a body that is not JSON comes back as a discarded value, which
  // the next line tests for.
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return fail("invalid update manifest: not a JSON object");
  UpdateOffer offer;
  // Each pair joins a key to the field of `offer` it fills. The first bad key ends the reading,
  // and the half-filled offer is dropped.
  for (auto [key, slot] :
       {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
    auto v = required_text(manifest, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  for (auto [key, slot] : {std::pair{"notes", &offer.notes}, {"pub_date", &offer.pub_date}}) {
    auto v = optional_text(manifest, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  return offer;
}

// ---- semantic versions ----

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // The dot-separated identifiers after '-': "1.0.0-rc.1" gives "rc" and "1". Empty for a plain
  // release, which compare() ranks higher.
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Semver> parse_semver(const std::string& text) {
  // Each number is 0 or starts with 1 to 9 and has at most 18 digits, so stoull below cannot
  // overflow. Build text after '+' is accepted but not captured: 1.2.0+a and 1.2.0+b compare as
  // equal.
  static const std::regex kSemver(
      R"(^(0|[1-9]\d{0,17})\.(0|[1-9]\d{0,17})\.(0|[1-9]\d{0,17})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, kSemver)) return std::nullopt;
  Semver v{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), {}};
  if (m[4].matched) {
    std::string pre = m[4];
    for (std::size_t start = 0;;) {
      auto dot = pre.find('.', start);
      std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;  // no leading zeros
      v.pre.push_back(id);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

// <0, 0, >0 as a is below, equal to or above b.
int compare(const Semver& a, const Semver& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // With equal numbers, a version without a pre-release part ranks above one that has it: 1.0.0 is
  // above 1.0.0-rc.1. Two plain releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // parse_semver has refused leading zeros, so more digits mean a larger number: "9" is below
      // "10" by length alone. Comparing as text also copes with identifiers too long for an
      // integer, which the pattern allows.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers are below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When one list begins with the whole of the other, the longer one is higher: 1.0.0-alpha is
  // below 1.0.0-alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- the download ----

struct TempFile {
  // The file to delete when the owner goes out of scope, whether the installation succeeded or
  // not. Errors are dropped, as a destructor has nowhere to report them, and a file that was never
  // created does no harm.
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

Result<void> write_all(int fd, std::string_view data) {
  // write may take just part of the data, so the view advances by what was accepted. A call
  // interrupted by a signal is repeated. The error is the bare system text, and the callers put
  // the path in front.
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

std::string size_text(std::uint64_t bytes) {
  // Whole mebibytes are shown as such: 1048576 gives "1 MiB", while 1048577 gives "1048577 bytes",
  // so no limit is rounded in a message.
  if (bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

Result<void> download(const UpdaterSettings& s, std::string url, const fs::path& to) {
  // O_EXCL refuses a file that already exists and O_NOFOLLOW a link. Mode 0600 keeps the bytes,
  // not yet verified, from other users.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", to.string(), std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string too_large =
      fmt::format("the package exceeds the limit of {}", size_text(s.max_package_bytes));
  // One round per hop, all with the same open file. Each round ends in a return or, for a
  // redirect, in a new `url`; on_head turns down the body of a redirect, since its text must not
  // become part of the package.
  for (int hop = 0;; ++hop) {
    // The transport rule is applied again for each hop, so an https address that redirects to
    // plain http on an outside host is refused.
    auto req = request_for(url);
    if (!req) return std::unexpected(req.error());
    req->timeout = s.download_timeout;
    req->connect_timeout = std::chrono::milliseconds(15'000);
    req->idle_timeout = s.download_idle_timeout;
    std::optional<http::Response> head;
    std::optional<Error> failure;
    std::uint64_t received = 0;
    auto on_head = [&](const http::Response& r) {
      head = r;
      if (r.status != 200) return false;
      // An announced length gives an early refusal. Any 19-digit number fits into 64 bits, while
      // stoull could throw on a longer one, so longer lengths count as too large without being
      // parsed. A missing or malformed length is passed over, because on_chunk counts the bytes
      // itself.
      if (auto length = r.header("content-length");
          length && all_digits(*length) &&
          (length->size() > 19 || std::stoull(*length) > s.max_package_bytes)) {
        failure = Error{too_large};
        return false;
      }
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      received += chunk.size();
      // Counted before the write, so the file does not grow beyond the limit whatever length was
      // announced. Exactly max_package_bytes still passes.
      if (received > s.max_package_bytes) {
        failure = Error{too_large};
        return false;
      }
      if (auto w = write_all(fd, chunk); !w) {
        failure = Error{fmt::format("cannot write {}: {}", to.string(), w.error().message)};
        return false;
      }
      return true;
    };
    auto sent = http::send_streaming(*req, on_head, on_chunk);
    // The callbacks' own reason comes first: a transfer that they broke off would otherwise be
    // described by its transport result.
    if (failure) return fail(failure->message);
    if (!head)
      return fail(
          fmt::format("the package could not be downloaded: {}", sent ? "no reply" : sent.error().message));
    // 304 lies in the same range but is no redirect, so it falls through to the plain status error
    // below.
    if (head->status >= 300 && head->status < 400 && head->status != 304) {
      auto location = head->header("location");
      auto next = location ? resolve_location(url, *location) : std::nullopt;
      if (!next)
        return fail(fmt::format("the package download answered {} without a usable location",
                                http::status_text(head->status)));
      // With hop counted from 0, five redirects are followed and the sixth, met at hop 5, ends the
      // download.
      if (hop + 1 > kMaxRedirects) return fail("the package download was redirected too often");
      url = *next;
      continue;
    }
    if (head->status != 200)
      return fail(fmt::format("the package download answered {}", http::status_text(head->status)));
    if (!sent) {
      // The idle timeout is recognised by words in the HTTP layer's message. If that wording
      // changes, a stall is still an error but is reported with the general text further down.
      if (sent.error().message.find("nothing received for") != std::string::npos)
        return fail(fmt::format("the package download stalled: nothing was received for {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(s.download_idle_timeout).count()));
      return fail(fmt::format("the package could not be downloaded: {}", sent.error().message));
    }
    return {};
  }
}

// ---- unpacking ----

// Makes a folder's entries (names created, renamed or removed in it) durable.
Result<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", folder.string(), std::strerror(errno)));
  const int rc = ::fsync(fd);
  // Kept before close, which may replace errno with a value of its own.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot write {}: {}", folder.string(), std::strerror(err)));
  return {};
}

// The archive is opened for reading, so it is discarded and not closed with zip_close, which is
// the call that writes changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's path below the staging folder; refused when it is absolute or climbs out.
Result<fs::path> entry_path(const std::string& name) {
  auto rel = platform::archive_entry_path(name);
  if (!rel) return fail(fmt::format("the package holds a name outside its folder: {}", name));
  return *rel;
}

// Creates the missing folders of `rel` below `root`, never through a link.
Result<void> make_folders(const fs::path& root, const fs::path& rel) {
  auto made = platform::make_folders_below(root, rel);
  if (made) return {};
  // Error number 0 marks a clash between names in the package and not a failed system call, so
  // there is no system text to show for it.
  if (made.error().error == 0) return fail(fmt::format("the package holds {} both as a file and a folder", rel.string()));
  return fail(fmt::format("cannot create {}: {}", made.error().at.string(), std::strerror(made.error().error)));
}

// What the checking pass hands to the writing pass: `index` finds the entry in the archive again,
// `rel` is its checked path below the staging folder, and `executable` picks mode 0755 over 0644.
struct PlannedEntry {
  zip_uint64_t index = 0;
  fs::path rel;
  bool folder = false;
  bool executable = false;
};

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  // The keys for version and notes are written even without a value, as null, so a reader finds
  // the same three keys in each reply.
  out["available"] = info.available;
  out["version"] = info.version ? nlohmann::ordered_json(*info.version) : nlohmann::ordered_json();
  out["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json();
  return out;
}

std::optional<bool> semver_greater(const std::string& a, const std::string& b) {
  auto x = parse_semver(a), y = parse_semver(b);
  // No value means that one of the texts is not a version, which callers must keep apart from "not
  // greater"; check() and check_signed_release turn it into an error.
  if (!x || !y) return std::nullopt;
  return compare(*x, *y) > 0;
}

UpdaterSettings updater_settings() {
  const auto& cfg = app_config::config();
  UpdaterSettings s;
  // The first configured endpoint is the one used. Without one the text stays empty and
  // Updater::obtain refuses it. Fields not set here, such as the target and the timeouts, keep the
  // defaults of UpdaterSettings.
  s.endpoint = cfg.updater.endpoints.empty() ? std::string() : cfg.updater.endpoints.front();
  s.pubkey = cfg.updater.pubkey;
  s.current_version = cfg.version;
  s.arch = kArch;
  s.download_dir = platform::paths::app_data_dir();
  s.program_dir = platform::paths::exe_dir();
  return s;
}

// Settings are checked here, before an Updater is handed out. The later steps build on this: the
// running version parses, both folders are absolute, and the key is ready for use.
Result<Updater> Updater::obtain(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return fail("no update endpoint is configured");
  // Tested with its slots still unfilled, to report a bad transport early; check() repeats the
  // test on the filled text that is really requested.
  if (auto r = request_for(settings.endpoint); !r) return std::unexpected(r.error());
  if (!parse_semver(settings.current_version))
    return fail(fmt::format("the running version `{}` is not a semantic version", settings.current_version));
  // A relative folder would depend on the working directory of the moment, and files could be
  // switched in the wrong place.
  if (settings.program_dir.empty() || settings.program_dir.is_relative())
    return fail("the program's folder could not be resolved");
  if (settings.download_dir.empty() || settings.download_dir.is_relative())
    return fail("no data folder could be resolved");
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  return Updater(std::move(settings), *key);
}

// An empty optional means there is nothing to install: the service answered 204, or the manifest
// names a version equal to or below the running one. Unreachable services, other statuses and bad
// manifests are errors.
Result<std::optional<UpdateOffer>> Updater::check() const {
  auto req = request_for(fill_endpoint(settings_.endpoint, settings_));
  if (!req) return std::unexpected(req.error());
  req->headers = {{"Accept", "application/json"}};
  req->timeout = settings_.check_timeout;
  std::string body;
  bool too_large = false;
  auto sent = http::send_streaming(
      *req, [](const http::Response&) { return true; },
      [&](std::string_view chunk) {
        // Tested before appending, so `body` holds at most 1 MiB; a manifest of exactly that size
        // is accepted.
        if (body.size() + chunk.size() > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!sent) return fail(fmt::format("the update service could not be reached: {}", sent.error().message));
  if (sent->status == 204) return std::optional<UpdateOffer>{};
  if (sent->status != 200)
    return fail(fmt::format("the update service answered {}", http::status_text(sent->status)));
  if (too_large) return fail("invalid update manifest: larger than 1 MiB");
  auto offer = read_manifest(body);
  if (!offer) return std::unexpected(offer.error());
  auto newer = semver_greater(offer->version, settings_.current_version);
  if (!newer)
    return fail(fmt::format("invalid update manifest: `{}` is not a semantic version", offer->version));
  if (!*newer) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(std::move(*offer));
}

// A failure can leave part of the package in `into`; removing it is the caller's job, done by
// StagingGuard in download_and_install. Both limits are inclusive: exactly max_entries entries and
// exactly max_bytes bytes pass.
Result<void> unpack_update_package(const fs::path& archive, const fs::path& into, std::uint64_t max_bytes,
                                   std::size_t max_entries) {
  int zerr = 0;
  // ZIP_CHECKCONS asks libzip for additional consistency checks on the archive and makes it refuse
  // one that contradicts itself.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(fmt::format("the package is not a ZIP archive: {}", why));
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > max_entries)
    return fail(fmt::format("the package holds more than {} entries", max_entries));
  // Every entry is checked before anything is written.
  std::vector<PlannedEntry> plan;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw means the name's bytes as stored, without a character-set conversion, so the path check
    // and the later file name rest on the same bytes.
    const char* name = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail("the package holds an unreadable entry name");
    auto rel = entry_path(name);
    if (!rel) return std::unexpected(rel.error());
    PlannedEntry entry{index, *rel, std::string_view(name).ends_with("/"), false};
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode: 0x81ED0000
    // >> 16 is octal 100755, a regular executable file. For other systems these bits are not read,
    // so such an entry is a folder if its name ends in '/' and otherwise a file without the
    // executable mark.
    if (zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = attr >> 16;
      const mode_t type = mode & S_IFMT;
      if (type == S_IFLNK) return fail(fmt::format("the package holds a link: {}", name));
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return fail(fmt::format("the package holds an entry that is neither a file nor a folder: {}", name));
      if (type == S_IFDIR) entry.folder = true;
      entry.executable = (mode & 0111) != 0;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // The declared size is optional and merely a claim, so this sum serves for an early refusal;
    // the bytes really produced are counted in `inflated` below.
    if (zip_stat_index(z.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
    if (declared > max_bytes)
      return fail(fmt::format("the package inflates beyond {}", size_text(max_bytes)));
    // An entry that resolves to the staging folder itself has an empty path, and there is nothing
    // to create for it.
    if (!entry.rel.empty()) plan.push_back(std::move(entry));
  }
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", into.string(), ec.message()));
  // One total for the whole package, so many medium files are stopped just like a single huge one.
  std::uint64_t inflated = 0;
  std::vector<char> buf(1 << 16);
  for (const auto& entry : plan) {
    if (entry.folder) {
      if (auto r = make_folders(into, entry.rel); !r) return r;
      continue;
    }
    // Parents are made here because an archive need not list its folders, or may list them after
    // the files inside.
    if (auto r = make_folders(into, entry.rel.parent_path()); !r) return r;
    const fs::path target = into / entry.rel;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), entry.index, 0));
    if (!f)
      return fail(
          fmt::format("cannot read {} from the package: {}", entry.rel.string(), zip_strerror(z.get())));
    // O_EXCL makes a second entry with the same path fail, where it would otherwise overwrite the
    // first. The process's umask can still take bits away from the mode given here.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          entry.executable ? 0755 : 0644);
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    // Failures inside the loop are stored and not returned at once, so the descriptor is closed in
    // one place below.
    Result<void> out;
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
      if (got < 0) {
        out = fail(fmt::format("cannot read {} from the package: {}", entry.rel.string(),
                               zip_file_strerror(f.get())));
        break;
      }
      if (got == 0) break;
      inflated += static_cast<std::uint64_t>(got);
      if (inflated > max_bytes) {
        out = fail(fmt::format("the package inflates beyond {}", size_text(max_bytes)));
        break;
      }
      if (auto w = write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(got))); !w) {
        out = fail(fmt::format("cannot write {}: {}", target.string(), w.error().message));
        break;
      }
    }
    // On disk before the switch refers to it.
    if (out && ::fsync(fd) != 0) out = fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    // close can report a write error that came late. It is recorded only if nothing failed
    // earlier, so the first reason is the one returned.
    if (::close(fd) != 0 && out)
      out = fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    if (!out) return out;
  }
  // Every folder's entries too, deepest first.
  std::vector<fs::path> folders{into};
  // The iterator reaches a folder before its contents, so walking the list backwards syncs a
  // folder after the folders it holds and `into` last.
  for (fs::recursive_directory_iterator it(into, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (auto r = sync_folder(*it); !r) return r;
  return {};
}

namespace {

// When set, s.rename stands in for the real rename in the moves that go through here.
// write_journal calls ::rename itself and is not affected by it.
std::error_code rename_path(const UpdaterSettings& s, const fs::path& from, const fs::path& to) {
  if (s.rename) return s.rename(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

bool present(const fs::path& p) {
  // Looks at the path itself, so a dangling link counts as present. A path that cannot be examined
  // has type none, not not_found, and so counts as present too; callers then stop at a failing
  // operation instead of assuming the name is free.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool regular_file(const fs::path& p) {
  // A link to a file is not regular here, so switch_in moves it aside by a rename and does not
  // make a second link.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool same_file(const fs::path& a, const fs::path& b) {
  // Device and inode together identify a file, so two hard links to it compare as equal. If either
  // path cannot be read, the answer is false.
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The switch, step by step; every step is one rename (or link) made durable before the next. Its state is
// read from the folder itself, so that the start-up (finish_interrupted_update) can finish or undo it:
//   1. the package is unpacked and synced in .update-staging (no journal yet: a start removes it);
//   2. the ".previous" copies of the last installation move into .update-retired (no journal yet: a
//      start moves them back);
//   3. the journal .update-swap names the entries, the program last (from here a start undoes the switch
//      until the program is in place);
//   4. each entry: the installed one becomes "<name>.previous" (a file by a second link, so that the
//      program is never missing), then the new one is renamed into place; the program's rename is the
//      switch itself;
//   5. the retired copies, the staging folder and then the journal go (a start finishes this).
class Swap {
 public:
  Swap(const UpdaterSettings& s, fs::path dir) : s_(s), dir_(std::move(dir)) {}

  fs::path staging() const { return dir_ / std::string(kStagingName); }
  fs::path retired() const { return dir_ / std::string(kRetiredName); }
  fs::path journal() const { return dir_ / std::string(kSwapJournalName); }
  fs::path previous(const std::string& name) const { return dir_ / (name + std::string(kPreviousSuffix)); }

  // Step 2.
  Result<void> retire(const std::vector<std::string>& names) {
    // Goes through the names of the new package, so a ".previous" copy whose name the package
    // lacks stays where it is. The others must make way because switch_in needs "<name>.previous"
    // free: a hard link cannot be created over an existing name.
    for (const auto& name : names) {
      if (!present(previous(name))) continue;
      if (!present(retired())) {
        std::error_code ec;
        fs::create_directory(retired(), ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", retired().string(), ec.message()));
        // The new folder's own name is made durable first; otherwise a power loss could lose the
        // folder together with the copy moved into it.
        if (auto r = synced(dir_); !r) return r;
      }
      const fs::path to = retired() / (name + std::string(kPreviousSuffix));
      if (auto e = rename_path(s_, previous(name), to))
        return fail(fmt::format("cannot move {} aside: {}", previous(name).string(), e.message()));
      // The move changes both folders, the one that loses the name and the one that gains it, so
      // both are synced.
      if (auto r = synced(dir_, retired()); !r) return r;
      step("retired " + name);
    }
    return {};
  }

  // Step 3: written whole or not at all.
  Result<void> write_journal(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + "\n";
    const fs::path tmp = dir_ / (std::string(kSwapJournalName) + ".tmp");
    // O_TRUNC because an earlier attempt may have left a temporary journal behind.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
    Result<void> w = write_all(fd, text);
    if (w && ::fsync(fd) != 0) w = fail(std::strerror(errno));
    ::close(fd);
    if (!w) return fail(fmt::format("cannot write {}: {}", tmp.string(), w.error().message));
    // Renamed only after its content is on disk, so a journal found under its final name is
    // complete. repair() depends on this when it takes the names from it.
    if (::rename(tmp.c_str(), journal().c_str()) != 0)
      return fail(fmt::format("cannot write {}: {}", journal().string(), std::strerror(errno)));
    if (auto r = synced(dir_); !r) return r;
    step("journal written");
    return {};
  }

  // Step 4 for one entry.
  Result<void> switch_in(const std::string& name) {
    const fs::path target = dir_ / name, incoming = staging() / name;
    // A name that is not installed yet has nothing to keep and is simply moved in; undo() later
    // recognises it by the missing ".previous" copy.
    if (present(target)) {
      // The link gives the old file a second name, and the rename below then replaces the first
      // name in a single step. Folders cannot be hard-linked, so for them, and when old and new
      // differ in kind, the installed entry is renamed away and its name is missing until the next
      // rename.
      if (regular_file(target) && regular_file(incoming)) {
        std::error_code ec;
        fs::create_hard_link(target, previous(name), ec);
        if (ec) return fail(fmt::format("cannot keep {}: {}", target.string(), ec.message()));
      } else if (auto e = rename_path(s_, target, previous(name))) {
        return fail(fmt::format("cannot move {} aside: {}", target.string(), e.message()));
      }
      if (auto r = synced(dir_); !r) return r;
      step("kept " + name);
    }
    if (auto e = rename_path(s_, incoming, target))
      return fail(fmt::format("cannot move {} into place: {}", name, e.message()));
    if (auto r = synced(dir_, staging()); !r) return r;
    step("switched " + name);
    return {};
  }

  // Step 5.
  Result<void> clear() {
    std::error_code ec;
    // Staging and retired copies go first, and their removal is synced before the journal is
    // touched. If this is cut short, the journal still stands and no program is left in staging,
    // so repair() comes back here. Without the journal, the leftovers would look like an attempt
    // that had not begun to switch, and restore() would bring the retired copies back.
    for (const fs::path& p : {retired(), staging()}) {
      fs::remove_all(p, ec);
      if (ec) return fail(fmt::format("cannot remove {}: {}", p.string(), ec.message()));
    }
    if (auto r = synced(dir_); !r) return r;
    step("cleared");
    // Removing the journal ends the switch; from here repair() finds nothing to do.
    fs::remove(journal(), ec);
    if (ec) return fail(fmt::format("cannot remove {}: {}", journal().string(), ec.message()));
    return synced(dir_);
  }

  // Puts every entry of the journal back as it was before step 4, in reverse order.
  Result<void> undo(const std::vector<std::string>& names) {
    // Each entry is judged by what is on disk and not by a record of progress, so this works for
    // entries that were switched, half switched or not touched, and can run again after being cut
    // off. The program is last in the journal and therefore goes back first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      const std::string& name = *it;
      const fs::path target = dir_ / name, incoming = staging() / name;
      // Traced for a file "a": cut off between link and rename, "a" is still in staging, so just
      // the extra link "a.previous" is removed below. Cut off after the rename, "a" is gone from
      // staging; the new file returns there first, and "a.previous" is then renamed back to "a".
      if (!present(incoming) && present(target)) {
        // The new entry was in place: back into the staging folder.
        if (auto e = rename_path(s_, target, incoming))
          return fail(fmt::format("cannot move {} out of place: {}", target.string(), e.message()));
        if (auto r = synced(dir_, staging()); !r) return r;
      }
      if (!present(previous(name))) continue;
      if (present(target)) {
        // Only a second link of the installed file can stand beside it here.
        if (!same_file(target, previous(name)))
          return fail(fmt::format("{} and {} are both there", target.string(), previous(name).string()));
        std::error_code ec;
        fs::remove(previous(name), ec);
        if (ec) return fail(fmt::format("cannot remove {}: {}", previous(name).string(), ec.message()));
      } else if (auto e = rename_path(s_, previous(name), target)) {
        return fail(fmt::format("cannot move {} back: {}", previous(name).string(), e.message()));
      }
      if (auto r = synced(dir_); !r) return r;
    }
    return {};
  }

  // The ".previous" copies of the last installation back in their place, then no trace of the attempt.
  Result<void> restore() {
    std::error_code ec;
    if (present(retired())) {
      // The paths are collected first, because it is unspecified whether an iterator sees changes
      // made to the folder while it runs.
      std::vector<fs::path> kept;
      for (fs::directory_iterator it(retired(), ec), end; !ec && it != end; it.increment(ec)) kept.push_back(it->path());
      if (ec) return fail(fmt::format("cannot read {}: {}", retired().string(), ec.message()));
      for (const auto& p : kept) {
        const fs::path back = dir_ / p.filename();
        // A rename would silently replace an existing file, so a name that is already taken stops
        // the work.
        if (present(back)) return fail(fmt::format("{} is there twice", back.string()));
        if (auto e = rename_path(s_, p, back))
          return fail(fmt::format("cannot move {} back: {}", p.string(), e.message()));
      }
      if (auto r = synced(dir_); !r) return r;
    }
    for (const fs::path& p : {retired(), staging()}) {
      fs::remove_all(p, ec);
      if (ec) return fail(fmt::format("cannot remove {}: {}", p.string(), ec.message()));
    }
    if (auto r = synced(dir_); !r) return r;
    // fs::remove does not treat a missing file as an error, so this also serves the attempts that
    // ended before a journal was written.
    fs::remove(journal(), ec);
    if (ec) return fail(fmt::format("cannot remove {}: {}", journal().string(), ec.message()));
    // Left behind when an attempt stopped between creating the temporary journal and renaming it.
    // The result is not checked, as repair() does not look at this file.
    fs::remove(dir_ / (std::string(kSwapJournalName) + ".tmp"), ec);
    return synced(dir_);
  }

 private:
  Result<void> synced(const fs::path& a, const fs::path& b = {}) {
    if (auto r = sync_folder(a); !r) return r;
    if (!b.empty()) return sync_folder(b);
    return {};
  }
  // Called after the change it names has been synced, so an observer sees the folder in the state
  // a crash at that point would leave.
  void step(const std::string& what) {
    if (s_.step) s_.step(what);
  }

  // Held by reference, so the settings must outlive the Swap.
  const UpdaterSettings& s_;
  fs::path dir_;
};

// The journal's names; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_swap_journal(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// Holds the installation lock of the program's folder (flock on the folder itself, ended with the
// process): one installation or start-up repair at a time, across processes.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& dir, bool wait) {
    // A flock belongs to the open file description, and each InstallLock opens its own, so two of
    // them in one process exclude each other as well. O_CLOEXEC keeps programs started meanwhile
    // from inheriting the descriptor and holding the lock on.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without `wait`, LOCK_NB makes flock return at once if someone else holds the lock. A folder
    // that cannot be opened also counts as not held.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
  }
  ~InstallLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Finishes or undoes what an interrupted switch left in `dir`; the words of the log line, or nothing when
// nothing was left. With `s` for the seams (the start-up passes default settings).
Result<std::optional<std::string>> repair(const UpdaterSettings& s, const fs::path& dir) {
  Swap swap(s, dir);
  // Without a journal no installed entry has been replaced yet. At most a staging folder and
  // retired copies exist, and restore() alone deals with both.
  if (!present(swap.journal())) {
    if (!present(swap.retired()) && !present(swap.staging())) return std::optional<std::string>{};
    if (auto r = swap.restore(); !r) return std::unexpected(r.error());
    return std::optional<std::string>("an unfinished update was cleared away; the installed version stays");
  }
  // The program is the last entry to leave the staging folder, so its absence there means that the
  // entries before it have been switched too.
  if (!present(swap.staging() / "zembra-desktop")) {
    // The program is in place: the new version is whole; only what it replaced is left to clear.
    if (auto r = swap.clear(); !r) return std::unexpected(r.error());
    return std::optional<std::string>("the installation of the new version was finished");
  }
  auto names = read_swap_journal(swap.journal());
  if (!names) return fail(fmt::format("cannot read {}", swap.journal().string()));
  // undo() has to come first: it needs the staging folder, which restore() deletes, and it frees
  // the ".previous" names that restore() fills again.
  if (auto r = swap.undo(*names); !r) return std::unexpected(r.error());
  if (auto r = swap.restore(); !r) return std::unexpected(r.error());
  return std::optional<std::string>("an interrupted update was undone; the installed version stays");
}

// Switches the unpacked package in `staging` in (steps 2 to 5); on a failure before the switch itself
// everything goes back as it was.
Result<void> switch_package(const UpdaterSettings& s) {
  Swap swap(s, s.program_dir);
  std::vector<std::string> names;
  std::error_code ec;
  // Only top-level entries are listed. A folder is switched as a whole and replaces the installed
  // one; the two are not merged.
  for (fs::directory_iterator it(swap.staging(), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(fmt::format("cannot read {}: {}", swap.staging().string(), ec.message()));
  // Such names would collide with the kept copies or with the working names. Nothing has been
  // moved yet, so the error is returned without going through `back`.
  for (const auto& name : names)
    if (name.ends_with(kPreviousSuffix) || name.starts_with(kUpdateLeftoverPrefix))
      return fail(fmt::format("the package holds a reserved name: {}", name));
  // The program goes last: until its rename the installed version is the one that starts.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // If exactly one of the two is the program, the other sorts first; the rest is alphabetical.
    // "zembra-desktop", "ui" and "lib" become "lib", "ui" and "zembra-desktop".
    if ((a == "zembra-desktop") != (b == "zembra-desktop")) return b == "zembra-desktop";
    return a < b;
  });
  // Puts things back and returns the original reason. If that fails as well, both texts are
  // reported, and what remains in the folder is left for repair() at the next start.
  auto back = [&](const Error& why) -> Result<void> {
    auto undone = swap.undo(names);
    if (undone) undone = swap.restore();
    if (!undone)
      return fail(fmt::format("{}; putting the installed version back failed too ({}): the next start does it",
                              why.message, undone.error().message));
    return std::unexpected(why);
  };
  if (auto r = swap.retire(names); !r) return back(r.error());
  if (auto r = swap.write_journal(names); !r) return back(r.error());
  for (const auto& name : names)
    if (auto r = swap.switch_in(name); !r) return back(r.error());
  // The new version is whole: only now does what the last installation kept go.
  if (auto r = swap.clear(); !r)
    log::warn("system_commands", "[UPDATE] Clearing after the installation failed ({}); the next start does it",
              r.error().message);
  // Success even if clearing failed, because the new program is already in place. A journal that
  // is still there leads repair() to finish the clearing.
  return {};
}

}  // namespace

Result<std::optional<std::string>> finish_interrupted_update(const fs::path& program_dir) {
  // Does not wait for the lock, so a start is not held up by an installation in another process.
  InstallLock lock(program_dir, false);
  if (!lock.held()) return std::optional<std::string>{};  // an installation runs right now
  UpdaterSettings s;
  s.program_dir = program_dir;
  return repair(s, program_dir);
}

// The order of the steps matters: transport, download, signature and signed release are settled
// while the program's folder is still untouched. Then come the folder lock, the repair of an
// earlier attempt, the unpacking and the switch.
Result<void> Updater::download_and_install(const UpdateOffer& offer) const {
  const UpdaterSettings& s = settings_;
  // One installation at a time: two would share the staging folder and the swap.
  static std::mutex installing;
  // Held for the whole run, download included, whereas the folder lock further down is taken only
  // for the work in the program's folder.
  std::lock_guard lock(installing);
  // The whole package's transport is checked before anything is written.
  if (auto r = request_for(offer.url); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::create_directories(s.download_dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", s.download_dir.string(), ec.message()));
  // 8 random bytes become 16 hex digits, so names hardly repeat. The form ".update-….part" must
  // match what remove_update_leftovers looks for, which removes the file if a crash keeps the
  // destructor from running.
  TempFile package{s.download_dir / fmt::format(".update-{}.part", util::to_hex(util::random_bytes(8)))};
  if (auto d = download(s, offer.url, package.path); !d) return d;
  // Nothing of the package is looked at before its signature holds.
  if (auto v = verify_minisign_file(key_, offer.signature, package.path); !v) return v;
  // The verified signature's trusted comment binds the product, the version and the target.
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());
  auto release = read_signed_release(signature->trusted_comment);
  if (!release) return std::unexpected(release.error());
  if (auto ok = check_signed_release(*release, offer, s); !ok) return ok;

  // Unlike the start-up, this waits for another holder. Taking the lock after the download keeps a
  // slow transfer from blocking others.
  InstallLock folder_lock(s.program_dir, true);
  if (!folder_lock.held()) return fail(fmt::format("cannot lock {} for the installation", s.program_dir.string()));
  // Whatever an earlier attempt left is finished or undone first.
  if (auto r = repair(s, s.program_dir); !r) return std::unexpected(r.error());
  Swap swap(s, s.program_dir);
  // Declared after folder_lock and therefore destroyed before it, so the staging folder is removed
  // while the lock is still held.
  struct StagingGuard {
    fs::path path;
    bool keep = false;
    ~StagingGuard() {
      std::error_code e;
      if (!keep) fs::remove_all(path, e);
    }
  } guard{swap.staging()};
  // Sizes are counted as they inflate, whatever the package declares, and capped at the package limit.
  if (auto u = unpack_update_package(package.path, swap.staging(), s.max_package_bytes); !u) return u;
  struct stat st {};
  const fs::path program = swap.staging() / "zembra-desktop";
  // lstat examines the entry itself, so a link or a folder with the program's name does not count.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the package holds no zembra-desktop program");
  // An archive without Unix modes gives the program 0644, with which it could not be started after
  // the switch.
  if (::chmod(program.c_str(), 0755) != 0)
    return fail(fmt::format("cannot mark {} executable: {}", program.string(), std::strerror(errno)));
  if (s.step) s.step("unpacked");
  auto switched = switch_package(s);
  // A switch that could not be put back leaves its staging folder for the next start.
  guard.keep = !switched && present(swap.journal());
  return switched;
}

Result<SignedRelease> read_signed_release(std::string_view comment) {
  SignedRelease out;
  bool seen_product = false, seen_version = false, seen_target = false;
  std::size_t i = 0;
  // Splits the comment at spaces and tabs, as in "product:a version:1.2.0 target:b". A trailing
  // blank yields an empty word, which has no colon and is skipped like other plain words.
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const std::string_view field = comment.substr(i, end - i);
    i = end;
    // Split at the first colon, so a value may contain further ones: "a:b:c" has the name "a" and
    // the value "b:c".
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    auto take = [&](bool& seen, std::string& into) -> Result<void> {
      if (seen) return fail(fmt::format("the package's signature names {} twice", name));
      // A repeated name is refused so that the signed text has one meaning, whichever value comes
      // last. An empty value counts as named: "version:" passes here and is refused by
      // check_signed_release, as it is no semantic version.
      seen = true;
      into = std::string(value);
      return {};
    };
    Result<void> r;
    // Unknown names leave `r` a success, so a comment may carry further fields.
    if (name == "product") r = take(seen_product, out.product);
    else if (name == "version") r = take(seen_version, out.version);
    else if (name == "target") r = take(seen_target, out.target);
    if (!r) return std::unexpected(r.error());
  }
  for (auto [seen, name] : {std::pair{seen_product, "product"}, {seen_version, "version"}, {seen_target, "target"}})
    if (!seen) return fail(fmt::format("the package's signature names no {}", name));
  return out;
}

// Ties the offer to what was signed. A package made for another product or target, or an older
// release, can carry a signature that holds; this is where it is refused.
Result<void> check_signed_release(const SignedRelease& release, const UpdateOffer& offer,
                                  const UpdaterSettings& settings) {
  if (release.product != kUpdateProduct)
    return fail(fmt::format("the package is signed for the product {}, not {}", release.product, kUpdateProduct));
  const std::string target = settings.target + "-" + settings.arch;
  if (release.target != target)
    return fail(fmt::format("the package is signed for {}, not {}", release.target, target));
  // semver_greater answers only "greater", so both directions are asked, and two times no means
  // equal. Build text plays no part: 1.2.0+a matches an offer of 1.2.0.
  auto above = semver_greater(release.version, offer.version), below = semver_greater(offer.version, release.version);
  if (!above || !below)
    return fail(fmt::format("the package is signed as version {}, which is not a semantic version", release.version));
  if (*above || *below)
    return fail(fmt::format("the package is signed as version {}, but {} was offered", release.version, offer.version));
  // check() made this comparison with the manifest's version; here it is repeated with the signed
  // one, so the manifest alone cannot decide that a package is newer.
  auto newer = semver_greater(release.version, settings.current_version);
  if (!newer || !*newer)
    return fail(fmt::format("the package is signed as version {}, which is not newer than the running {}",
                            release.version, settings.current_version));
  return {};
}

void remove_update_leftovers(const fs::path& download_dir) {
  std::error_code ec;
  // Collected before removing, so the folder does not change under the iterator. Errors are passed
  // over, and a file that could not be removed is found again by a later call.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(download_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A package still being downloaded has a name of the same form, so this must run while no
    // installation is using the folder.
    if (name.starts_with(".update-") && name.ends_with(".part")) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) {
    std::error_code rm;
    fs::remove(p, rm);
  }
}

Result<UpdateInfo> check_update(const UpdaterSettings& settings) {
  auto updater = Updater::obtain(settings);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  // The prefix marks a failed check; errors from unusable settings are returned above without it.
  if (!offer) return fail("UPDATE_CHECK_FAILED: " + offer.error().message);
  if (!*offer) return UpdateInfo{};
  return UpdateInfo{true, (*offer)->version, (*offer)->notes};
}

Result<fs::path> install_update(const UpdaterSettings& settings) {
  auto updater = Updater::obtain(settings);
  if (!updater) return std::unexpected(updater.error());
  // Asks the service again and takes no earlier offer, so the version installed can differ from
  // the one check_update reported.
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  // Here the lack of a newer version is an error, while check_update returns it as an ordinary
  // result.
  if (!*offer) return fail("NO_UPDATE_AVAILABLE");
  if (auto r = updater->download_and_install(**offer); !r)
    return fail("UPDATE_INSTALL_FAILED: " + r.error().message);
  // Nothing here restarts the process, which goes on running the old code.
  return updater->program();
}

}  // namespace zembra::system_commands
