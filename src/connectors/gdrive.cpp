#include "connectors/gdrive.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "config/endpoints.h"
#include "config/store.h"
#include "connectors/documents.h"
#include "connectors/gdrive_link.h"
#include "connectors/registry.h"
#include "db/connection.h"
#include "extractor/extractor.h"
#include "platform/heap.h"
#include "platform/http.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::connector_gdrive {

namespace http = platform::http;

namespace {

constexpr std::string_view kLog = "connector_gdrive";
constexpr std::string_view kAuthExpired = "GDRIVE_AUTH_EXPIRED";
constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";
constexpr std::string_view kGoogleDocument = "application/vnd.google-apps.document";
constexpr std::string_view kGooglePresentation = "application/vnd.google-apps.presentation";
constexpr std::string_view kGoogleSpreadsheet = "application/vnd.google-apps.spreadsheet";
constexpr std::int64_t kMinSecondsLeft = 61;
constexpr std::int64_t kDefaultLifetime = 3'000;
constexpr std::int64_t kMillisecondsFrom = 100'000'000'000;
constexpr std::size_t kPageSize = 1000;

std::int64_t system_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One GET to the backend service, with its header and time limit (body included).
Result<http::Response> backend_get(const char* path, const util::Secret& local_secret, std::chrono::milliseconds limit) {
  http::Request req;
  req.url = connectors::backend_url() + path;
  req.headers = {{"x-zembra-local", local_secret.expose()}};
  req.timeout = limit;
  return http::send(req);
}

// The export format of a Google type, or nothing for a file that is downloaded as it is.
std::optional<std::string_view> export_format(std::string_view mime) {
  if (mime == kGoogleDocument || mime == kGooglePresentation) return "application/pdf";
  if (mime == kGoogleSpreadsheet) return "text/csv";
  return std::nullopt;
}

// A URL path segment: unreserved characters kept, every other byte "%XX".
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One Drive request: the run's token, one repeat with a new token after a 401.
Result<http::Response> drive_get(DriveTokenCache& cache, const std::string& url, std::uint64_t max_bytes) {
  bool retried = false;
  for (;;) {
    auto token = fetch_gdrive_token(cache);
    if (!token) return std::unexpected(token.error());
    http::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token->expose()}};
    req.connect_timeout = cache.limits.drive_connect;
    req.idle_timeout = cache.limits.drive_idle;
    req.timeout = cache.limits.drive_deadline;
    req.min_bytes_per_second = cache.limits.drive_min_rate;
    req.min_rate_window = cache.limits.drive_rate_window;
    req.max_body_bytes = max_bytes;
    auto r = http::send(req);
    if (!r) return fail(fmt::format("Drive API request failed: {}", r.error().message));
    if (r->status == 401) {
      if (retried) return fail(std::string(kAuthExpired));
      invalidate_gdrive_token(cache);
      retried = true;
      continue;
    }
    if (!r->ok()) return fail(fmt::format("Drive API error: {}", http::status_text(r->status)));
    return r;
  }
}

// The listing of a folder tree: its files, depth first, in listing order, and when it began.
struct Listing {
  std::vector<records::DriveFile> files;
  std::int64_t started = 0;  // Unix seconds, by Drive's clock when its reply carried a Date
};

// The start of a listing by the server's clock: the Date of the first reply less the time that request
// took (a change on the server while it ran is then after the start), and one second for the Date's
// rounding down. Without a Date, the local clock's.
std::int64_t listing_start(const http::Response& first, std::int64_t local_start, std::chrono::steady_clock::duration took) {
  const auto date = first.header("Date");
  const auto server = date ? http::parse_http_date(*date) : std::nullopt;
  if (!server) return local_start - 1;
  return *server - std::chrono::ceil<std::chrono::seconds>(took).count() - 1;
}

// Every folder of the tree under `folder_id` listed in full, page by page, within the limits' caps.
Result<Listing> list_tree(DriveTokenCache& cache, const std::string& api, const std::string& folder_id) {
  Listing out;
  std::vector<std::string> stack{folder_id};
  std::set<std::string> listed;
  std::size_t pages = 0, entries = 0;
  // What the walk holds of the listing, as it is held: the kept entries and the folder ids.
  std::uint64_t held = 0;
  const DriveLimits& caps = cache.limits;
  auto hold = [&](std::uint64_t bytes) -> Result<void> {
    held += bytes;
    if (held > caps.max_listing_bytes)
      return fail(fmt::format("Drive API listing too large: more than {} bytes of entries", caps.max_listing_bytes));
    return {};
  };
  bool first = true;
  while (!stack.empty()) {
    const std::string id = std::move(stack.back());
    stack.pop_back();
    if (!listed.insert(id).second) continue;  // reached through a second parent: listed already
    const std::string query = fmt::format("'{}' in parents and trashed = false", id);
    std::set<std::string> tokens;  // this folder's page tokens so far
    std::optional<std::string> page_token;
    do {
      if (++pages > cache.limits.max_listing_pages)
        return fail(fmt::format("Drive API listing too long: more than {} pages", cache.limits.max_listing_pages));
      std::string url = api + "/drive/v3/files?q=" + http::form_encode(query) + "&fields=" +
                        http::form_encode("nextPageToken,files(id,name,mimeType,modifiedTime)") +
                        fmt::format("&pageSize={}", kPageSize);
      if (page_token) url += "&pageToken=" + http::form_encode(*page_token);
      const std::int64_t local_start = cache.now_seconds();
      const auto sent = std::chrono::steady_clock::now();
      auto r = drive_get(cache, url, cache.limits.max_page_bytes);
      if (!r) return std::unexpected(r.error());
      if (first) {
        out.started = listing_start(*r, local_start, std::chrono::steady_clock::now() - sent);
        first = false;
      }
      auto page = records::from_json<records::FileListResponse>(r->body);
      if (!page) return fail(fmt::format("Drive API parse error: {}", page.error().message));
      if (page->files.size() > kPageSize)
        return fail(fmt::format("Drive API listing of folder {} gave {} entries on one page (at most {} asked)", id,
                                page->files.size(), kPageSize));
      entries += page->files.size();
      if (entries > cache.limits.max_listed_entries)
        return fail(fmt::format("Drive API listing too long: more than {} entries", cache.limits.max_listed_entries));
      for (records::DriveFile& f : page->files) {
        if (f.mimeType != kFolderMime && !is_supported_mime(f.mimeType)) continue;
        if (f.name.size() > caps.max_name_bytes)
          return fail(fmt::format("Drive API listing of folder {} has a name longer than {} bytes", id, caps.max_name_bytes));
        if (f.modifiedTime && f.modifiedTime->size() > caps.max_field_bytes)
          return fail(fmt::format("Drive API listing of folder {} has a modification time longer than {} bytes", id,
                                  caps.max_field_bytes));
        // The id goes into the next query's text or the file's request path: one with a quote would
        // rewrite the query, one such as ".." the path.
        if (!is_valid_drive_id(f.id)) {
          log::warn(kLog, "[gdrive] Skipping {} {}: its id is not a Drive id",
                    f.mimeType == kFolderMime ? "sub-folder" : "file", f.name);
          continue;
        }
        if (f.mimeType == kFolderMime) {
          if (auto h = hold(sizeof(std::string) * 2 + f.id.size() * 2); !h) return std::unexpected(h.error());
          stack.push_back(std::move(f.id));
        } else {
          const std::uint64_t size = sizeof(records::DriveFile) + f.id.size() + f.name.size() + f.mimeType.size() +
                                     (f.modifiedTime ? f.modifiedTime->size() : 0);
          if (auto h = hold(size); !h) return std::unexpected(h.error());
          out.files.push_back(std::move(f));
        }
      }
      page_token = std::move(page->nextPageToken);
      if (page_token && page_token->size() > caps.max_token_bytes)
        return fail(fmt::format("Drive API listing of folder {} gave a page token longer than {} bytes", id,
                                caps.max_token_bytes));
      if (page_token)
        if (auto h = hold(sizeof(std::string) * 2 + page_token->size()); !h) return std::unexpected(h.error());
      // A server that hands out a token it gave before would list the same pages for ever.
      if (page_token && !tokens.insert(*page_token).second)
        return fail(fmt::format("Drive API listing of folder {} repeats page token {}", id, *page_token));
    } while (page_token);
  }
  return out;
}

// The bytes of one pending file, at most `max_bytes` of them (the cap on a file read whole).
Result<std::string> fetch_file(DriveTokenCache& cache, const std::string& api, const records::DriveFile& f,
                               std::uint64_t max_bytes) {
  if (!is_valid_drive_id(f.id)) return fail("not a Drive file id");
  std::string url = api + "/drive/v3/files/" + path_segment(f.id);
  if (auto format = export_format(f.mimeType)) {
    url += "/export?mimeType=" + http::form_encode(*format);
  } else {
    url += "?alt=media";
  }
  auto r = drive_get(cache, url, max_bytes);
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

}  // namespace

DriveTokenCache::DriveTokenCache(util::Secret secret, DriveLimits l, std::function<std::int64_t()> now)
    : local_secret(std::move(secret)), limits(l), now_seconds(now ? std::move(now) : system_now_seconds) {}

Result<util::Secret> fetch_gdrive_token(DriveTokenCache& cache) {
  std::lock_guard lock(cache.mu);
  if (cache.cached && cache.cached->expires_at - cache.now_seconds() >= kMinSecondsLeft) return cache.cached->access_token;
  auto r = backend_get("/api/google/drive/token", cache.local_secret, cache.limits.backend);
  if (!r) return fail(fmt::format("Token request failed: {}", r.error().message));
  if (r->status == 409) return fail(std::string(kAuthExpired));
  if (!r->ok()) return fail(fmt::format("Token endpoint error: {}", http::status_text(r->status)));
  auto reply = records::from_json<records::TokenResponse>(r->body);
  if (!reply) return fail(fmt::format("Token parse error: {}", reply.error().message));
  if (!reply->access_token) return fail(reply->error ? *reply->error : std::string(kAuthExpired));
  std::int64_t expires_at = cache.now_seconds() + kDefaultLifetime;
  if (reply->expires_at) expires_at = *reply->expires_at >= kMillisecondsFrom ? *reply->expires_at / 1000 : *reply->expires_at;
  cache.cached = CachedToken{util::Secret(std::move(*reply->access_token)), expires_at};
  return cache.cached->access_token;
}

void invalidate_gdrive_token(DriveTokenCache& cache) {
  std::lock_guard lock(cache.mu);
  cache.cached.reset();
}

bool is_valid_drive_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

Result<connector_sync::SyncFolder> resolve_sync_folder(const connector_sync::KindContext& ctx,
                                                       const records::Connector& connector,
                                                       const util::Secret& local_secret, const DriveLimits& limits) {
  auto r = backend_get("/api/google/drive/sync-folder", local_secret, limits.backend);
  if (!r) return fail(fmt::format("Sync folder request failed: {}", r.error().message));
  if (!r->ok()) return fail(fmt::format("Sync folder endpoint error: {}", http::status_text(r->status)));
  auto reply = records::from_json<records::FolderResponse>(r->body);
  if (!reply) return fail(fmt::format("Sync folder parse error: {}", reply.error().message));
  std::string folder = "root";
  if (reply->folder && is_valid_drive_id(reply->folder->id)) folder = reply->folder->id;
  if (folder == connector.root_path) return connector_sync::SyncFolder{folder, false};

  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  if (auto d = (*conn)->execute("DELETE FROM vault_documents WHERE source = 'connector:'||?1", {connector.id}); !d)
    return std::unexpected(d.error());
  if (ctx.vault.remove_connector)
    if (auto v = ctx.vault.remove_connector(**conn, connector.id); !v) return std::unexpected(v.error());
  if (auto f = (*conn)->execute("DELETE FROM connector_failed_files WHERE connector_id = ?1", {connector.id}); !f)
    return std::unexpected(f.error());
  // The new folder is walked in full until a walk of it completes: a walk that fails leaves no threshold.
  if (auto u = (*conn)->execute("UPDATE connectors SET root_path = ?2, last_full_sync_at = NULL,\n"
                                "       updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                                {connector.id, folder});
      !u)
    return std::unexpected(u.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  log::info(kLog, "[gdrive] Connector {} now syncs folder {} (was {})", connector.id, folder, connector.root_path);
  return connector_sync::SyncFolder{folder, true};
}

bool is_supported_mime(std::string_view m) {
  return m == "text/plain" || m == "text/markdown" || m == "application/pdf" || m == "application/vnd.ms-excel" ||
         m == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" ||
         m == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" || m == kGoogleDocument ||
         m == kGooglePresentation || m == kGoogleSpreadsheet;
}

std::string drive_file_text(std::string_view mime, std::string_view name, std::string_view bytes) {
  std::string extension;
  if (mime == kGoogleDocument || mime == kGooglePresentation) {
    extension = "pdf";  // exported as PDF, whatever the name
  } else if (mime == kGoogleSpreadsheet) {
    extension = "csv";
  } else if (mime.size() >= 5 && mime.starts_with("text/")) {
    extension = std::string(mime.substr(mime.rfind('/') + 1));
  } else {
    const auto dot = name.rfind('.');
    extension = utf8::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  }
  if (auto text = extractor::extract_text(extension, bytes)) return std::move(*text);
  std::string decoded = utf8::to_valid_lossy(bytes);
  std::size_t alphanumeric = 0;
  utf8::for_each_char(decoded, [&](const utf8::Char& c, std::size_t) {
    if (c.valid && utf8::is_alphanumeric(c.code_point)) ++alphanumeric;
  });
  if (alphanumeric > 50) return decoded;
  return fmt::format("[binary file: {}]", name);
}

Result<connector_sync::WalkResult> sync_gdrive_connector(const connector_sync::KindContext& ctx,
                                                         const std::string& connector_id, const std::string& folder_id,
                                                         DriveTokenCache& cache, const std::optional<std::string>& since) {
  connectors::emit_sync_start(ctx.events, connector_id);
  const std::string api = config::gdrive_api_url();
  // Whatever the walk held (a long listing above all) goes back to the system when it ends.
  struct GiveBack {
    ~GiveBack() { platform::release_free_memory(); }
  } give_back;
  auto listing = list_tree(cache, api, folder_id);
  if (!listing) return std::unexpected(listing.error());
  auto stored = connectors::stored_documents(ctx.pool, connector_id);
  if (!stored) return std::unexpected(stored.error());
  auto failed_before = connectors::failed_files(ctx.pool, connector_id);
  if (!failed_before) return std::unexpected(failed_before.error());
  const std::optional<std::int64_t> threshold = since ? connector_sync::rfc3339_unix_seconds(*since) : std::nullopt;

  // What is fetched: what the vault lacks or holds under another name, what failed last time, and what
  // changed since the threshold. A file reached through two folders is one file.
  std::vector<records::DriveFile> pending;
  std::set<std::string> seen;
  for (records::DriveFile& f : listing->files) {
    if (!seen.insert(f.id).second) continue;
    const auto known = stored->find(f.id);
    const std::optional<std::int64_t> modified =
        f.modifiedTime ? connector_sync::rfc3339_unix_seconds(*f.modifiedTime) : std::nullopt;
    const bool fetch = !threshold || known == stored->end() || known->second != f.name || failed_before->contains(f.id) ||
                       !modified || *modified >= *threshold;
    if (fetch) pending.push_back(std::move(f));
  }
  listing->files = {};
  seen = {};

  const std::uint64_t total = pending.size();
  const std::uint64_t max_file_bytes = config::max_file_bytes(ctx.pool);
  std::uint64_t indexed = 0;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const records::DriveFile& f : pending) {
    auto bytes = fetch_file(cache, api, f, max_file_bytes);
    Result<void> written = bytes ? Result<void>{} : Result<void>(std::unexpected(bytes.error()));
    if (written) {
      const connectors::PulledDocument doc{connector_id, f.id, f.name, drive_file_text(f.mimeType, f.name, *bytes)};
      written = connectors::upsert_connector_document(ctx.pool, ctx.vault, doc);
    }
    if (!written) {
      log::warn(kLog, "[gdrive] Failed to index file {} ({}): {}", f.name, f.id, written.error().message);
      failures.emplace_back(f.id, written.error().message);
      continue;
    }
    ++indexed;
    connectors::emit_sync_progress(ctx.events, connector_id, indexed, total);
  }
  if (auto kept = connectors::replace_failed_files(ctx.pool, connector_id, failures); !kept)
    return std::unexpected(kept.error());
  connectors::emit_sync_complete(ctx.events, connector_id);
  log::info(kLog, "[gdrive] Sync complete for connector {} — {}/{} files indexed", connector_id, indexed, total);
  // The failed files are kept apart and fetched again next time whatever their time: the threshold moves.
  connector_sync::WalkResult result;
  result.written = indexed;
  result.next_threshold = listing->started;
  return result;
}

}  // namespace zembra::connector_gdrive
