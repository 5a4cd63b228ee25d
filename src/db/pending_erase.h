#pragma once
// The erase-all-data request leaves the marker ".erase_pending" in the application data folder; the
// wipe runs at the next start, inside the database open, before any connection exists.
#include <array>
#include <filesystem>
#include <functional>
#include <system_error>
#include <string_view>

namespace zembra::db {

inline constexpr const char* kEraseMarker = ".erase_pending";

// Wiped in the application data folder, in this order.
inline constexpr std::array<std::string_view, 7> kEraseList = {"zembra.db", "zembra.db-wal", "zembra.db-shm",
                                                               "zembra.db.bak", "media", "logs", "cache"};

// The window's website data (WebKitGTK base data folder) lives here; the window must use this folder.
std::filesystem::path webview_data_dir(const std::filesystem::path& local_app_data_dir);

// Web storage folders inside it, wiped in this order: local storage, the per-origin storage (session
// and local storage, IndexedDB of current WebKit) and the IndexedDB databases.
inline constexpr std::array<std::string_view, 3> kWebStorageList = {"localstorage", "storage",
                                                                    "databases/indexeddb"};

// Carries out a pending erase; never fails (every problem is logged, target zembra_desktop::db).
// The marker is removed unless one of the database files (zembra.db and its -wal, -shm and .bak)
// could not be deleted: then the reset is reported incomplete and the next start tries again.
void apply_pending_erase(const std::filesystem::path& app_data_dir, const std::filesystem::path& local_app_data_dir);

// The same with the deletion supplied (tests stand in for a file system that refuses a deletion).
using PathRemover = std::function<std::error_code(const std::filesystem::path& path, bool as_folder)>;
void apply_pending_erase(const std::filesystem::path& app_data_dir, const std::filesystem::path& local_app_data_dir,
                         const PathRemover& remove);

}  // namespace zembra::db
