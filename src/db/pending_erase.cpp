#include "db/pending_erase.h"

#include <system_error>

#include "platform/log.h"

namespace fs = std::filesystem;

namespace zembra::db {

fs::path webview_data_dir(const fs::path& local_app_data_dir) { return local_app_data_dir / "webview"; }

namespace {

// Deletes a folder with its content, or a file; an error code when it could not.
std::error_code delete_path(const fs::path& p, bool as_folder) {
  std::error_code ec;
  if (as_folder) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  return ec;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_database_file(std::string_view name) {
  return name == "zembra.db" || name == "zembra.db-wal" || name == "zembra.db-shm" || name == "zembra.db.bak";
}

}  // namespace

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_app_data_dir) {
  apply_pending_erase(app_data_dir, local_app_data_dir, delete_path);
}

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_app_data_dir,
                         const PathRemover& delete_path) {
  const fs::path marker = app_data_dir / kEraseMarker;
  if (!exists_no_follow(marker)) return;

  log::warn("db", "[ERASE] Erase marker found: wiping all data of the desktop application before the database opens");

  bool database_left = false;
  for (std::string_view name : kEraseList) {
    fs::path p = app_data_dir / name;
    if (!exists_no_follow(p)) continue;
    std::error_code ec;
    bool folder = fs::is_directory(fs::symlink_status(p, ec));
    if (auto err = delete_path(p, folder); err) {
      log::error("db", "[ERASE] Could not delete {}: {}", name, err.message());
      if (is_database_file(name)) database_left = true;
    } else {
      log::info("db", "[ERASE] Deleted: {}", name);
    }
  }

  const fs::path profile = webview_data_dir(local_app_data_dir);
  for (std::string_view name : kWebStorageList) {
    fs::path p = profile / name;
    if (!exists_no_follow(p)) continue;
    if (auto err = delete_path(p, true); err) {
      log::error("db", "[ERASE] Could not delete WebView2 {}: {}", name, err.message());
    } else {
      log::info("db", "[ERASE] Deleted WebView2: {}", name);
    }
  }

  if (database_left) {
    // The data the user asked to erase is still there: keep the marker so the next start tries again.
    log::error("db", "[ERASE] Factory reset incomplete — the database files could not all be deleted; the wipe "
                     "runs again at the next start.");
    return;
  }
  std::error_code ec;
  fs::remove(marker, ec);
  log::info("db", "[ERASE] Factory reset complete — starting fresh.");
}

}  // namespace zembra::db
