/*
 * Swaps a staged database file into place at start-up, or throws it away. The staged file's
 * presence is the only sign of a pending restore, so the rename that installs it also ends the
 * request, while a failure before that leaves it pending. A mark is left beside the database only
 * after the swap.
 */
#include "db/pending_restore.h"

#include <cstdio>
#include <system_error>

#include "db/database.h"
#include "platform/log.h"

namespace fs = std::filesystem;

namespace zembra::db {

fs::path staged_restore_path(const fs::path& db_path) {
  fs::path p = db_path;
  p += ".restore";
  return p;
}

fs::path restored_marker_path(const fs::path& db_path) {
  fs::path p = db_path;
  p += ".restored";
  return p;
}

bool restore_pending(const fs::path& app_data_dir) {
  std::error_code ec;
  // An error while looking reads as "nothing staged" rather than throwing.
  return fs::exists(app_data_dir / kStagedRestoreFile, ec);
}

void apply_pending_restore(const fs::path& app_data_dir) {
  const fs::path staged = app_data_dir / kStagedRestoreFile;
  if (!restore_pending(app_data_dir)) return;
  const fs::path db_path = app_data_dir / kDatabaseFile;
  log::info("db", "[DB] Applying the staged restore {}", staged.string());
  // The old log files go first: a -wal left beside the restored file would be replayed into it.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    std::error_code ec;
    // A missing side file is no error, so a retry after a partly finished attempt passes here.
    fs::remove(side, ec);
    if (ec) {
      log::error("db", "[DB] Restore not applied: could not remove {}: {}", side.string(), ec.message());
      return;
    }
  }
  std::error_code ec;
  // Both names lie in the same folder, so this is a plain rename that replaces the old database
  // without copying.
  fs::rename(staged, db_path, ec);
  if (ec) {
    log::error("db", "[DB] Restore not applied: could not move {} into place: {}", staged.string(), ec.message());
    return;
  }
  log::info("db", "[DB] Restored database in place: {}", db_path.string());
  // Whoever keeps state about this database elsewhere (the peers' marks of what it holds) learns of it.
  if (FILE* f = std::fopen(restored_marker_path(db_path).c_str(), "we")) std::fclose(f);
  else log::error("db", "[DB] Could not leave the restore mark beside {}", db_path.string());
}

void discard_pending_restore(const fs::path& app_data_dir) {
  const fs::path staged = app_data_dir / kStagedRestoreFile;
  std::error_code ec;
  // With nothing staged, remove returns false and leaves `ec` clear, so neither line is logged.
  if (fs::remove(staged, ec)) log::info("db", "[DB] A staged restore was discarded by the erase of all data");
  else if (ec) log::error("db", "[DB] Could not discard the staged restore {}: {}", staged.string(), ec.message());
}

}  // namespace zembra::db
