#pragma once
// Erasing all data (the factory reset of the security page) and the lighter node reset.
//
//   system_commands::EraseRequest req{.backend_erase_url = config::backend_url("/api/system/erase-local-data"),
//                                     .local_secret = secret};
//   auto r = system_commands::erase_all_data(pool, req);   // then the program ends with exit code 0
//
// The erase writes its marker first, so that from then on an interruption of any kind (a crash, a kill,
// a failed step) still ends in a full wipe at the next start (db/pending_erase.h); only then does it ask
// the backend service to erase its data and bring the database to a clean, closed state. The caller then
// wipes at once what it can.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "db/database.h"
#include "db/pending_erase.h"
#include "db/pool.h"
#include "util/result.h"

namespace zembra::system_commands {

struct EraseRequest {
  // The application data folder; the default resolves the program's own (its failure is the text after
  // "APP_DATA_ERR: ").
  std::function<Result<std::filesystem::path>()> app_data_dir{};
  std::string backend_erase_url;  // POST, no body, header x-zembra-local
  std::string local_secret;
  std::chrono::milliseconds backend_timeout{5000};
  std::function<std::chrono::system_clock::time_point()> now{};  // empty: the system clock
};

// The marker's text: the UTC time as RFC 3339 with "+00:00", and no, 3, 6 or 9 fraction digits, as
// few as show the value exactly ("2026-03-01T14:05:09.250+00:00").
std::string erase_marker_text(std::chrono::system_clock::time_point t);

// Resolves the data folder ("APP_DATA_ERR: {}"), writes the marker durably ("SENTINEL_ERR: {}"; nothing
// else has happened then), logs "[ERASE] Sentinel written — DB will be wiped on next boot.", asks the
// backend to erase its data (any outcome ignored), checkpoints the database, runs "SELECT
// crsql_finalize()" on up to the pool's maximum of distinct connections held together (outcomes
// ignored) and closes the pool. On success the caller stops the backend service, wipes at once what it can
// with full_erase_scope (the marker stays for whatever is left) and ends the program with exit code 0.
Result<void> erase_all_data(const db::DbPool& pool, const EraseRequest& request);

// Everything a pending erase wipes for this installation (db/pending_erase.h): the data folder's lists and
// update leftovers, the window's whole website data, the program's logs and crash reports, the files
// received from peers, the file credential store's folder, and every entry of secure_store::kAllEntries in
// the store chosen this run and in the Secret Service when one answers (the choice can differ between
// runs). The Secret Service is probed only when the marker is there.
db::EraseScope full_erase_scope(const db::AppFolders& folders);

// Forgets the cloud session (the access and refresh tokens; failures ignored), then, when zembra.db
// exists in the data folder, closes the pool and deletes zembra.db, -wal and -shm (the snapshot stays).
// From then on database commands answer the closed pool's error until the next start makes a new
// database. Errors: the data folder's or the deletion's text, unchanged.
Result<void> reset_node(const db::DbPool& pool,
                        const std::function<Result<std::filesystem::path>()>& app_data_dir = {});

}  // namespace zembra::system_commands
