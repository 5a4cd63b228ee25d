#include "db/pending_erase.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/credential_store.h"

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

bool delete_entry(std::string_view service, std::string_view name) {
  auto store = platform::credential_store();
  if (!store) return false;
  auto r = store->remove(service, name);
  return r || r.error().kind == platform::CredentialErrorKind::NoEntry;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

EraseOutcome apply_pending_erase(const EraseScope& scope) {
  EraseOutcome out;
  const fs::path marker = scope.app_data_dir / kEraseMarker;
  if (!exists_no_follow(marker)) return out;
  out.marker_found = true;
  const PathRemover& remove = scope.remove ? scope.remove : PathRemover(delete_path);
  const EntryRemover& remove_entry = scope.remove_entry ? scope.remove_entry : EntryRemover(delete_entry);
  const EraseReport& report = scope.report ? scope.report : EraseReport([](log::Level level, std::string message) {
    log::write(level, "db", std::move(message));
  });

  report(log::Level::Warn, "[ERASE] Erase marker found: wiping all data of the desktop application before it starts");

  bool left = false;
  // One path: skipped when missing; a link is removed, never followed.
  auto wipe = [&](const fs::path& p, const std::string& shown) {
    if (!exists_no_follow(p)) return;
    std::error_code ec;
    const bool folder = fs::is_directory(fs::symlink_status(p, ec));
    if (auto err = remove(p, folder); err) {
      report(log::Level::Error, fmt::format("[ERASE] Could not delete {}: {}", shown, err.message()));
      left = true;
    } else {
      report(log::Level::Info, fmt::format("[ERASE] Deleted: {}", shown));
    }
  };
  for (std::string_view name : kEraseList) wipe(scope.app_data_dir / name, std::string(name));
  const fs::path profile = webview_data_dir(scope.local_app_data_dir);
  for (std::string_view name : kWebStorageList) wipe(profile / name, "web storage " + std::string(name));
  for (const fs::path& folder : scope.folders) wipe(folder, folder.string());
  for (const auto& [service, name] : scope.entries) {
    if (remove_entry(service, name)) continue;
    report(log::Level::Error, fmt::format("[ERASE] Could not delete the credential entry {}/{}", service, name));
    left = true;
  }

  if (left) {
    // Data the user asked to erase is still there: the marker stays so that the next start tries again.
    report(log::Level::Error,
           "[ERASE] Factory reset incomplete — not everything could be deleted; the wipe runs again at the next start.");
    return out;
  }
  std::error_code ec;
  fs::remove(marker, ec);
  out.complete = !exists_no_follow(marker);
  report(log::Level::Info, "[ERASE] Factory reset complete — starting fresh.");
  return out;
}

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_app_data_dir) {
  (void)apply_pending_erase(EraseScope{.app_data_dir = app_data_dir, .local_app_data_dir = local_app_data_dir});
}

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_app_data_dir, const PathRemover& remove) {
  (void)apply_pending_erase(
      EraseScope{.app_data_dir = app_data_dir, .local_app_data_dir = local_app_data_dir, .remove = remove});
}

}  // namespace zembra::db
