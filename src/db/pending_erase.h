#pragma once
// The erase-all-data request leaves the marker ".erase_pending" in the application data folder; the
// wipe runs at the very start of the next start-up, before the backend service starts and before the
// database opens. It reaches every store the program writes (the database and its companions, the
// escrow, the backups, the backend's data, the caches and logs, the window's web storage, the
// program's own logs and crash reports, the files received from peers, and every credential-store
// entry the program writes); the downloaded models stay. The marker goes last, and only once
// everything listed is gone: a wipe cut short (a crash, a kill, a refused deletion) is finished by the
// next start.
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace zembra::db {

inline constexpr const char* kEraseMarker = ".erase_pending";

// Wiped in the application data folder, in this order.
inline constexpr std::array<std::string_view, 11> kEraseList = {
    "zembra.db", "zembra.db-wal", "zembra.db-shm", "zembra.db.bak", "zembra.db.restore", "vault-key.escrow",
    "backups",   "backend-data",  "media",         "cache",         "logs"};

// The window's website data (WebKitGTK base data folder) lives here; the window must use this folder.
std::filesystem::path webview_data_dir(const std::filesystem::path& local_app_data_dir);

// Web storage folders inside it, wiped in this order: local storage, the per-origin storage (session
// and local storage, IndexedDB of current WebKit) and the IndexedDB databases.
inline constexpr std::array<std::string_view, 3> kWebStorageList = {"localstorage", "storage",
                                                                    "databases/indexeddb"};

// Deletes a file (as_folder false) or a folder with its content; the error when it could not.
using PathRemover = std::function<std::error_code(const std::filesystem::path& path, bool as_folder)>;
// Deletes a credential-store entry; true when it is gone (a missing entry counts as gone).
using EntryRemover = std::function<bool(std::string_view service, std::string_view name)>;
// Where the wipe's lines go (default: the log, module "db").
using EraseReport = std::function<void(log::Level level, std::string message)>;

struct EraseScope {
  std::filesystem::path app_data_dir;
  std::filesystem::path local_app_data_dir;       // holds the window's web storage
  std::vector<std::filesystem::path> folders{};   // wiped whole after the lists above (logs, crash reports,
                                                  // files received from peers)
  std::vector<std::pair<std::string, std::string>> entries{};  // credential-store (service, name) pairs
  PathRemover remove{};          // empty: the file system's own deletion
  EntryRemover remove_entry{};   // empty: the program's credential store
  EraseReport report{};
};

struct EraseOutcome {
  bool marker_found = false;
  bool complete = false;  // everything listed is gone and so is the marker
};

// Carries out a pending erase; never fails (every problem is reported). Nothing happens without the
// marker. Lines: "[ERASE] Deleted: {}", "[ERASE] Could not delete {}: {}" and at the end "[ERASE] Factory
// reset complete — starting fresh." (or that it is incomplete and runs again at the next start).
EraseOutcome apply_pending_erase(const EraseScope& scope);

// The same for the data folder's own lists and the web storage only (the database open's safety net).
void apply_pending_erase(const std::filesystem::path& app_data_dir, const std::filesystem::path& local_app_data_dir);
void apply_pending_erase(const std::filesystem::path& app_data_dir, const std::filesystem::path& local_app_data_dir,
                         const PathRemover& remove);

}  // namespace zembra::db
