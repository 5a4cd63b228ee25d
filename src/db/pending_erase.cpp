#include "db/pending_erase.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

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

// Removed from every store, and each store asked afterwards whether the entry is still there (a store may
// answer a removal it did not carry out as "nothing to remove"); nothing when it is gone from all of them,
// else each store's reason.
std::optional<std::string> delete_entry(const std::vector<std::shared_ptr<platform::CredentialStore>>& stores,
                                        std::string_view service, std::string_view name) {
  std::string why;
  for (const auto& store : stores) {
    if (!store) continue;
    std::string failure;
    auto r = store->remove(service, name);
    if (!r && r.error().kind != platform::CredentialErrorKind::NoEntry) {
      failure = r.error().text;
    } else if (auto still = store->exists(service, name); !still) {
      failure = "its deletion could not be confirmed: " + still.error().text;
    } else if (*still) {
      failure = "it is still there after its deletion";
    }
    if (failure.empty()) continue;
    if (!why.empty()) why += "; ";
    why += fmt::format("{} store: {}", store->backend_name(), failure);
  }
  if (why.empty()) return std::nullopt;
  return why;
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
  std::vector<std::shared_ptr<platform::CredentialStore>> stores = scope.stores;
  if (stores.empty()) stores.push_back(platform::credential_store());
  const EntryRemover& remove_entry =
      scope.remove_entry ? scope.remove_entry : EntryRemover([&stores](std::string_view service, std::string_view name) {
        return delete_entry(stores, service, name);
      });
  const EraseReport& report = scope.report ? scope.report : EraseReport([](log::Level level, std::string message) {
    log::write(level, "db", std::move(message));
  });

  report(log::Level::Warn, "[ERASE] Erase marker found: wiping all data of the desktop application before it starts");

  // One path: skipped when missing; a link is removed, never followed.
  auto wipe = [&](const fs::path& p, const std::string& shown) {
    if (!exists_no_follow(p)) return;
    std::error_code ec;
    const bool folder = fs::is_directory(fs::symlink_status(p, ec));
    if (auto err = remove(p, folder); err) {
      report(log::Level::Error, fmt::format("[ERASE] Could not delete {}: {}", shown, err.message()));
      out.left.push_back(shown);
    } else {
      report(log::Level::Info, fmt::format("[ERASE] Deleted: {}", shown));
    }
  };
  for (std::string_view name : kEraseList) wipe(scope.app_data_dir / name, std::string(name));
  {
    // Half-finished update downloads, in name order.
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(scope.app_data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(kUpdateLeftoverPrefix)) leftovers.push_back(std::move(name));
    }
    std::sort(leftovers.begin(), leftovers.end());
    for (const auto& name : leftovers) wipe(scope.app_data_dir / name, name);
  }
  wipe(webview_data_dir(scope.local_app_data_dir), "webview");
  // The entries before the folders: a store that is asked may make its folder again.
  for (const auto& [service, name] : scope.entries) {
    auto why = remove_entry(service, name);
    if (!why) continue;
    const std::string shown = fmt::format("the credential entry {}/{}", service, name);
    report(log::Level::Error, fmt::format("[ERASE] Could not delete {}: {}", shown, *why));
    out.left.push_back(shown);
  }
  for (const fs::path& folder : scope.folders) wipe(folder, folder.string());

  if (!out.left.empty()) {
    // Data the user asked to erase is still there: the marker stays so that the next start tries again.
    report(log::Level::Error,
           fmt::format("[ERASE] Factory reset incomplete — not deleted: {}; the wipe runs again at the next start.",
                       fmt::join(out.left, ", ")));
    return out;
  }
  std::error_code ec;
  fs::remove(marker, ec);
  out.complete = !exists_no_follow(marker);
  if (!out.complete) {
    report(log::Level::Error,
           "[ERASE] Factory reset incomplete — the erase marker could not be deleted; the wipe runs again at the next "
           "start.");
    return out;
  }
  report(log::Level::Info, "[ERASE] Factory reset complete — starting fresh.");
  return out;
}

}  // namespace zembra::db
