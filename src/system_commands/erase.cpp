#include "system_commands/erase.h"

#include <fmt/format.h>

#include <vector>

#include "db/database.h"
#include "db/pending_erase.h"
#include "node/receive_folder.h"
#include "platform/credential_store.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "util/file_copy.h"

namespace fs = std::filesystem;

namespace zembra::system_commands {
namespace {

Result<fs::path> program_data_dir() {
  fs::path dir = platform::paths::app_data_dir();
  if (dir.empty() || dir.is_relative()) return fail("no data folder could be resolved");
  return dir;
}

}  // namespace

std::string erase_marker_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else fraction = fmt::format(".{:09}", nanos);
  }
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd(days);
  const hh_mm_ss<seconds> time(secs - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction);
}

Result<void> erase_all_data(const db::DbPool& pool, const EraseRequest& request) {
  // 1. The data folder.
  auto dir = request.app_data_dir ? request.app_data_dir() : program_data_dir();
  if (!dir) return fail("APP_DATA_ERR: " + dir.error().message);

  // 2. The marker, durably, before anything is erased: from here on the next start wipes everything.
  const auto now = request.now ? request.now() : std::chrono::system_clock::now();
  if (auto w = util::write_file_atomic(*dir / db::kEraseMarker, erase_marker_text(now)); !w)
    return fail("SENTINEL_ERR: " + w.error().message);
  log::info("system_commands", "[ERASE] Sentinel written — DB will be wiped on next boot.");

  // 3. The backend service's own data; whatever it answers, the erase goes on.
  platform::http::Request req;
  req.method = "POST";
  req.url = request.backend_erase_url;
  req.headers = {{"x-zembra-local", request.local_secret}};
  req.timeout = request.backend_timeout;
  (void)platform::http::send(req);

  // 4. The write-ahead log folded into the database file.
  (void)pool.execute("PRAGMA wal_checkpoint(TRUNCATE)");

  // 5. Replication finalised on every connection: each taken one is held, so the next take is another.
  {
    std::vector<db::PooledConnection> held;
    for (std::size_t i = 0; i < pool.max_connections(); ++i) {
      auto c = pool.acquire();
      if (!c) break;
      (void)(*c)->exec("SELECT crsql_finalize()");
      held.push_back(std::move(*c));
    }
  }

  // 6. The pool closed for everyone.
  pool.close();
  return {};
}

db::EraseScope full_erase_scope(const db::AppFolders& folders) {
  db::EraseScope scope{.app_data_dir = folders.app_data_dir, .local_app_data_dir = folders.local_app_data_dir};
  scope.folders = {platform::paths::logs_dir(), platform::paths::crashes_dir(), p2p::receive_folder(),
                   platform::default_file_credential_dir()};
  for (const auto& e : secure_store::kAllEntries) scope.entries.emplace_back(e.service, e.name);
  std::error_code ec;
  if (fs::symlink_status(folders.app_data_dir / db::kEraseMarker, ec).type() == fs::file_type::not_found) return scope;
  auto chosen = platform::credential_store();
  scope.stores.push_back(chosen);
  // The file store goes with its folder; the Secret Service is asked when it answers.
  if (!chosen || chosen->backend_name() != "secret-service")
    if (auto other = platform::make_secret_service_credential_store(std::chrono::milliseconds(1000)))
      scope.stores.push_back(std::move(other));
  return scope;
}

Result<void> reset_node(const db::DbPool& pool, const std::function<Result<fs::path>()>& app_data_dir) {
  if (auto store = platform::credential_store()) {
    (void)store->remove(secure_store::kService, secure_store::kAccessTokenEntry);
    (void)store->remove(secure_store::kService, secure_store::kRefreshTokenEntry);
  }
  auto dir = app_data_dir ? app_data_dir() : program_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path db_file = *dir / db::kDatabaseFile;
  std::error_code ec;
  if (!fs::exists(db_file, ec)) return {};
  // Open connections would keep the deleted file and the pool would open a new, empty one beside them,
  // and a stale -wal would be replayed into the next database: the pool goes first, and the log files
  // with the file.
  pool.close();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = db_file;
    p += suffix;
    if (!fs::remove(p, ec) && ec) return fail(ec.message());
  }
  return {};
}

}  // namespace zembra::system_commands
