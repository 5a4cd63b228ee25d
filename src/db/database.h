#pragma once
// Opening zembra.db: folders, staged restore (db/pending_restore.h; the pending-erase wipe has run before, at
// the start of setup), vault key,
// encrypted or plaintext open, sqlite-vec, the replication extension (crsql/extension.h), the pool, the snapshot,
// the migrations (restoring the snapshot when they fail) and the two vector tables. See db/pool.h for using the pool.
//
//   auto pool = zembra::db::init_db(zembra::db::AppFolders::from_environment());
//   if (!pool) { /* start-up reports pool.error().message and stops */ }
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "db/migrations.h"
#include "db/pool.h"
#include "util/result.h"

namespace zembra::db {

inline constexpr const char* kDatabaseFile = "zembra.db";
inline constexpr const char* kSnapshotFile = "zembra.db.bak";

// The folders the open needs.
struct AppFolders {
  std::filesystem::path app_data_dir;        // database, snapshot, erase marker
  std::filesystem::path local_app_data_dir;  // the window's web storage (wiped by a pending erase)
  std::filesystem::path resource_dir;        // the program's resources
  // From platform::paths: the data folder for both data folders, the program's folder for resources.
  static AppFolders from_environment();
};

struct InitOptions {
  // The migration set to apply (default: the program's own).
  std::optional<std::span<const Migration>> migrations;
};

// Opens the database once per process start. Errors: "failed to create app data dir: {}", the pool's
// first-connection error unchanged (wrong key, not a database), "VAULT_KEY_..." texts when a key could
// not be stored or an encrypted database has no key, and after a failed migration run
// "encountered unexpected or invalid data: {}" with the runner's text (the snapshot is restored).
Result<DbPool> init_db(const AppFolders& folders, const InitOptions& options = {});

struct DbEncryptionStatus {
  bool encrypted = false;                  // zembra.db exists and is not plain SQLite
  bool db_exists = false;
  bool vault_key_present = false;          // the credential store holds a key of at least 64 bytes
  bool credential_store_available = true;  // the credential store answers at all
};

// Reads files and the credential store; opens no connection and creates nothing. With `open`, the pool
// that holds zembra.db, the file itself is not read (the pool knows whether it opened it with a key).
Result<DbEncryptionStatus> encryption_status(const AppFolders& folders, const DbPool* open = nullptr);

// The vault key text (the database passphrase), or nothing when the entry is missing, unreadable or
// shorter than 64 bytes.
std::optional<std::string> read_vault_key();

// Runs "SELECT crsql_finalize()" on up to n connections of the pool (n = its size now), then closes the
// pool. Never call it while holding a connection of this pool.
void finalize_and_close(const DbPool& pool);

// The two vector tables, created after the migrations (their text is exact).
extern const char* const kVecEmbeddingsSql;
extern const char* const kVecSummaryEmbeddingsSql;

}  // namespace zembra::db
