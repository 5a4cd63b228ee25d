#pragma once
// The Google Drive connector: the folder the linked account syncs and the run's access token, both asked
// of the program's backend service (header "x-zembra-local", 15 s each), and the walk of that folder tree
// in the Drive v3 API (config::gdrive_api_url()): list depth first, then download or export every file of
// a supported type, turn it into text and write one connector document per file.
//
//   auto cache = std::make_shared<connector_gdrive::DriveTokenCache>(secret);   // one per run
//   auto folder = connector_gdrive::resolve_sync_folder(ctx, connector, secret);
//   auto done = connector_gdrive::sync_gdrive_connector(ctx, connector.id, folder->folder_id, *cache, since);
//
// The access token lives only in the run's cache, as a util::Secret: it is sent in the Authorization
// header and never reaches a log line, an error text, an event or a file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector_sync.h"
#include "records/connectors.h"
#include "util/result.h"
#include "util/secret.h"

namespace zembra::connector_gdrive {

// Time limits of the requests and caps of the listing (tests shorten them).
struct DriveLimits {
  std::chrono::milliseconds backend{std::chrono::seconds(15)};        // each backend request, body included
  std::chrono::milliseconds drive_connect{std::chrono::seconds(30)};  // a Drive request's connection
  std::chrono::milliseconds drive_idle{std::chrono::seconds(120)};    // a Drive request without a byte
  // Each Drive request (a listing page, a download or an export) ends within this, body included, and
  // gets at least drive_min_rate bytes a second in every drive_rate_window: a host that stalls or trickles
  // ends it with a clear text.
  std::chrono::milliseconds drive_deadline{std::chrono::minutes(10)};
  std::uint64_t drive_min_rate = 1024;
  std::chrono::milliseconds drive_rate_window{std::chrono::seconds(30)};
  // The listing of one walk: pages in all, entries in all, the bytes of one page, the bytes the walk keeps
  // of the listing in all (its entries and the folders still to list, counted as they are held), and the
  // longest name and modification time of an entry kept, and page token.
  std::size_t max_listing_pages = 20'000;
  std::size_t max_listed_entries = 2'000'000;
  std::uint64_t max_page_bytes = 16ull << 20;
  std::uint64_t max_listing_bytes = 64ull << 20;
  std::size_t max_name_bytes = 4096;
  std::size_t max_field_bytes = 255;
  std::size_t max_token_bytes = 4096;
};

struct CachedToken {
  util::Secret access_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// The access token of one Drive run: built empty before the run's sync-folder step, dropped after it.
struct DriveTokenCache {
  explicit DriveTokenCache(util::Secret local_secret, DriveLimits limits = {},
                           std::function<std::int64_t()> now_seconds = {});
  util::Secret local_secret;  // the backend's "x-zembra-local"
  DriveLimits limits;
  std::function<std::int64_t()> now_seconds;  // Unix time in seconds (tests set it)

  // Held through a whole exchange with the backend: callers of one cache never fetch two tokens at once.
  std::mutex mu;
  std::optional<CachedToken> cached;
};

// The cached token while it has 61 s or more left; else a new one from the backend's
// "/api/google/drive/token" (stored, and returned even when already expired). Fails with "Token request
// failed: {}", "GDRIVE_AUTH_EXPIRED" (status 409, or a reply with neither token nor error), "Token
// endpoint error: {}", "Token parse error: {}" or the reply's `error` text; a failure leaves the cache.
Result<util::Secret> fetch_gdrive_token(DriveTokenCache& cache);
// Empties the cache (waiting for a fetch in progress).
void invalidate_gdrive_token(DriveTokenCache& cache);

// 1 to 200 bytes, each an ASCII letter, digit, "-" or "_".
bool is_valid_drive_id(std::string_view id);

// The backend's "/api/google/drive/sync-folder": the reply's folder id, or "root" when there is none or its
// id fails is_valid_drive_id. A folder other than the connector's root_path is switched to in one
// transaction (the connector's vault_documents rows deleted, its vault documents soft-deleted, its
// threshold and failed files cleared, root_path and updated_at set) and reported as changed: until a walk
// of the new folder completes, every walk is a full one. Fails with "Sync folder request failed: {}", "Sync folder
// endpoint error: {}", "Sync folder parse error: {}" or the database's text (nothing changed).
Result<connector_sync::SyncFolder> resolve_sync_folder(const connector_sync::KindContext& ctx,
                                                       const records::Connector& connector,
                                                       const util::Secret& local_secret,
                                                       const DriveLimits& limits = {});

// The nine MIME types the walk fetches (exact comparison).
bool is_supported_mime(std::string_view mime_type);

// The text of a fetched file: extracted under "pdf" (exported documents and presentations), "csv"
// (exported spreadsheets), the subtype of a "text/" type, else the name's lower-cased extension (the
// whole name without a dot). When the extractor refuses the bytes: the bytes as UTF-8 (ill-formed
// sequences replaced) when they hold more than 50 letters or digits, else "[binary file: {name}]".
std::string drive_file_text(std::string_view mime_type, std::string_view name, std::string_view bytes);

// One walk of `folder_id` for connector `connector_id`. Every folder of the tree is listed in full, whatever
// its own time; a listed file is fetched when the connector has no document of it, its name changed (a
// rename), its last fetch failed, there is no threshold `since` (RFC 3339 UTC), or it was modified at or
// after the threshold. A listing failure is the walk's error (after the start event), a page token given
// twice and the caps on pages, entries, page bytes, the listing's bytes in all and the lengths of an entry's
// fields included; a file that fails is logged, skipped and
// kept for the next run (and fetched again then, whatever its time). Sub-folders are listed once each, and
// folders and files alike only when their id passes is_valid_drive_id (a file id goes into the request's
// path); a file reached through two folders is fetched once. The result's threshold is the start of the
// listing by Drive's clock (its Date header), whether or not a file failed: the failed ones are kept apart.
Result<connector_sync::WalkResult> sync_gdrive_connector(const connector_sync::KindContext& ctx, const std::string& connector_id,
                                   const std::string& folder_id, DriveTokenCache& cache,
                                   const std::optional<std::string>& since);

}  // namespace zembra::connector_gdrive
