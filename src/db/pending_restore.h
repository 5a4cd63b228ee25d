#pragma once
// A restore from a backup archive never writes over the open database: the archive's database is staged
// as "zembra.db.restore" in the application data folder and swapped in at the next start, inside the
// database open, before any connection exists.
#include <filesystem>

namespace zembra::db {

inline constexpr const char* kStagedRestoreFile = "zembra.db.restore";

// The staged database beside `db_path` ("<db_path>.restore").
std::filesystem::path staged_restore_path(const std::filesystem::path& db_path);

// The mark left beside `db_path` ("<db_path>.restored") once a staged restore was swapped in: the database
// is an older one now, and what peers remember of it no longer holds (its sync epoch is renewed).
std::filesystem::path restored_marker_path(const std::filesystem::path& db_path);

// True when the application data folder holds a staged restore.
bool restore_pending(const std::filesystem::path& app_data_dir);

// Swaps a staged database in: removes zembra.db-wal and zembra.db-shm (they belong to the database being
// replaced and must not be replayed over the restored one), then renames the staged file over zembra.db.
// Never fails: problems are logged (target zembra_desktop::db) and the staged file stays for the next
// start. Nothing happens when no restore is staged.
void apply_pending_restore(const std::filesystem::path& app_data_dir);

// Removes a staged restore without applying it (an erase of all data was requested after it).
void discard_pending_restore(const std::filesystem::path& app_data_dir);

}  // namespace zembra::db
