#pragma once
// Backups of the database: the archive (a ZIP holding `zembra.db` and, when it exists,
// `vault-key.escrow`), the backups folder and its commands, delivery to a target, and restore.
//
//   backup::BackupOptions o{.pool = &pool};                       // the live pool: a consistent image
//   auto path = backup::perform_automated_backup(app_dir, records::BackupTarget{}, o);   // Local
//   auto list = backup::list_backups(app_dir);                    // newest first
//   auto reply = backup::restore_from_path(app_dir, "/media/usb/zembra_backup_20250314_091502.zmbr");
//
// Consistency: the archive's database is the committed state at one moment. Writers are held off (a
// write transaction) only while the write-ahead log is folded into the file and a read transaction
// begins; that reader then keeps checkpoints from writing the file while it is compressed (Deflate
// level 6, in 1 MiB pieces on several threads), and writers go on committing to the log meanwhile.
// No partial archive: the ZIP is written as "<name>.partial" and linked to its final name only when
// complete; an archive of the same name (a second backup in the same UTC second) is never replaced:
// that backup fails with "BACKUP_EXISTS: ...". Backups of one process run one at a time.
// Restore: the whole database entry is decompressed and checked first; only then the escrow is taken
// and the database staged for the next start (db/pending_restore.h), which swaps it in before the
// database opens. The open database file is never written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup.h"
#include "util/result.h"

namespace zembra::platform {
class Clock;
}
namespace zembra::db {
class DbPool;
}

namespace zembra::backup {

inline constexpr std::string_view kBackupsFolder = "backups";
inline constexpr std::string_view kDatabaseEntry = "zembra.db";
inline constexpr std::string_view kEscrowEntry = "vault-key.escrow";
inline constexpr std::uint64_t kMaxEntryBytes = 4'294'967'295ULL;  // no ZIP64 records

// Appended (after a line break) to the reply of a restore.
inline constexpr std::string_view kRestoreNotice = "The restore takes effect at the next start of ZEMBRA OS.";

struct BackupOptions {
  // The open pool of the database being backed up; without one (or with a pool of another file)
  // connections of its own are opened (with the vault key from the credential store when the file is
  // encrypted).
  const db::DbPool* pool = nullptr;
  platform::Clock* clock = nullptr;  // nullptr: the real clock (archive name and entry times)
};

// "zembra_backup_%Y%m%d_%H%M%S.zmbr" of the UTC time.
std::string archive_file_name(std::chrono::system_clock::time_point now);

// The MS-DOS date and time of a UTC time (two-second resolution); 1980-01-01 00:00:00 outside 1980-2107.
struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosTime&) const = default;
};
DosTime dos_time(std::chrono::system_clock::time_point utc);

// Writes the archive for the database at `db_path` and `vault-key.escrow` in its folder (a WARN when the
// escrow is absent). Errors: the system's or the ZIP writer's text; "Large file option has not been
// set" above 4 GiB; "BACKUP_EXISTS: {} already exists" when the name is taken.
Result<void> create_archive(const std::filesystem::path& db_path, const std::filesystem::path& archive_path,
                            const BackupOptions& options = {});

// True when the name's extension is exactly "zmbr" (case-sensitive); the entry's kind is not examined.
bool is_backup_file(const std::filesystem::path& path);

// The archive of `folder` (not its subfolders) with the latest modification time; on a tie the one
// listed later. Nothing when there is none; the listing's error text when the folder cannot be listed.
Result<std::optional<std::filesystem::path>> find_latest_backup(const std::filesystem::path& folder);

// Checks the archive and stages its database for the next start, beside `db_path`. Errors: the system's
// text (archive cannot be opened, staged file cannot be written), "invalid Zip archive: {}",
// "unsupported Zip archive: {}" ("Password required to decrypt file" for an encrypted entry),
// "i/o error: {}", "specified file not found in archive" (no `zembra.db`). On any error nothing changes.
Result<void> restore_archive(const std::filesystem::path& archive_path, const std::filesystem::path& db_path);

// ---------------------------------------------------------------- command bodies (app data folder given)

// list_backups: the archives of the backups folder, newest first (empty when the folder is missing).
Result<std::vector<records::BackupEntry>> list_backups(const std::filesystem::path& app_data_dir);
// delete_backup: only archives inside the backups folder (paths and links resolved).
Result<void> delete_backup(const std::filesystem::path& app_data_dir, const std::string& path);
// export_backup: copies an archive anywhere (replacing the destination; missing folders created).
Result<void> export_backup(const std::string& src_path, const std::string& dest_path);

// Drive settings: the credential entries of service "zembra".
inline constexpr std::string_view kGDriveService = "zembra";
inline constexpr std::string_view kGDriveTokenEntry = "gdrive_backup_access_token";
inline constexpr std::string_view kGDriveFolderEntry = "gdrive_backup_folder_id";
inline constexpr std::string_view kMultipartBoundary = "zembra_backup_boundary";
Result<std::string> gdrive_backup_token();
Result<std::string> gdrive_backup_folder_id();
// The multipart/related body of a Drive upload: metadata {"name":..,"parents":[..]} and the bytes.
std::string gdrive_multipart_body(std::string_view file_name, std::string_view folder_id, std::string_view bytes);

// Copies the archive into `folder` (created when missing); the copy's path as text.
Result<std::string> copy_to_unc(const std::string& folder, const std::filesystem::path& archive_path,
                                const std::string& file_name);

// perform_automated_backup: a new archive in the backups folder, delivered to the target; the reply text
// (the archive's path, the Drive web-view link, or the network copy's path).
Result<std::string> perform_automated_backup(const std::filesystem::path& app_data_dir,
                                             const records::BackupTarget& target, const BackupOptions& options = {});

// perform_restore and restore_from_path: "Vault restored from {}", a line break and kRestoreNotice.
Result<std::string> perform_restore(const std::filesystem::path& app_data_dir, const records::BackupTarget& target);
Result<std::string> restore_from_path(const std::filesystem::path& app_data_dir, const std::string& path);

}  // namespace zembra::backup
