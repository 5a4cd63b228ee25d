#pragma once
// The erase-all-data request leaves the marker ".erase_pending" in the application data folder; the
// erase itself wipes at once what it can before the program ends, and whatever is left (a kill, a busy
// file) is wiped at the very start of the next start-up, before the backend service starts and before
// the database opens. It reaches every store the program writes (the database and its companions, the
// escrow, the backups, the backend's data, the caches and logs, the window's whole website data, update
// leftovers, the program's own logs and crash reports, the files received from peers, and every
// credential-store entry the program writes, in each store); the downloaded models stay. The marker goes
// last, and only once everything listed is gone: a wipe cut short (a crash, a kill, a refused deletion)
// is finished by the next start.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/credential_store.h"
#include "platform/log.h"

namespace zembra::db {

inline constexpr const char* kEraseMarker = ".erase_pending";

// Wiped in the application data folder, in this order.
inline constexpr std::array<std::string_view, 11> kEraseList = {
    "zembra.db", "zembra.db-wal", "zembra.db-shm", "zembra.db.bak", "zembra.db.restore", "vault-key.escrow",
    "backups",   "backend-data",  "media",         "cache",         "logs"};

// The window's website data (WebKitGTK base data folder: storage, IndexedDB, its HTTP cache) lives here; the
// window must use this folder. The wipe takes it whole.
std::filesystem::path webview_data_dir(const std::filesystem::path& local_app_data_dir);

// Leftovers of an application update in the data folder (half-finished downloads ".update-*.part") begin so.
inline constexpr std::string_view kUpdateLeftoverPrefix = ".update-";

// Deletes a file (as_folder false) or a folder with its content; the error when it could not.
using PathRemover = std::function<std::error_code(const std::filesystem::path& path, bool as_folder)>;
// Deletes a credential-store entry; nothing when it is gone (a missing entry counts as gone), else why not.
using EntryRemover = std::function<std::optional<std::string>(std::string_view service, std::string_view name)>;
// Where the wipe's lines go (default: the log, module "db").
using EraseReport = std::function<void(log::Level level, std::string message)>;

struct EraseScope {
  std::filesystem::path app_data_dir;
  std::filesystem::path local_app_data_dir;       // holds the window's website data
  std::vector<std::filesystem::path> folders{};   // wiped whole after the lists above (logs, crash reports,
                                                  // files received from peers, the file credential store)
  std::vector<std::pair<std::string, std::string>> entries{};  // credential-store (service, name) pairs
  // Every store the entries are removed from (the one chosen this run and any other that answers; the
  // choice can differ between runs). Empty: the process-wide store.
  std::vector<std::shared_ptr<platform::CredentialStore>> stores{};
  PathRemover remove{};          // empty: the file system's own deletion
  EntryRemover remove_entry{};   // empty: removal from each of `stores`
  EraseReport report{};
};

struct EraseOutcome {
  bool marker_found = false;
  bool complete = false;            // everything listed is gone and so is the marker
  std::vector<std::string> left{};  // what could not be deleted, as the lines name it
};

// Carries out a pending erase; never fails (every problem is reported). Nothing happens without the
// marker. Lines: "[ERASE] Deleted: {}", "[ERASE] Could not delete {}: {}", and at the end either "[ERASE]
// Factory reset complete — starting fresh." or "[ERASE] Factory reset incomplete — ..." naming what is
// left; then the marker stays and the next start runs the whole wipe again. It runs once per start, before
// anything else of the start uses the data, with the program's full scope (system_commands/erase.h).
EraseOutcome apply_pending_erase(const EraseScope& scope);

}  // namespace zembra::db
