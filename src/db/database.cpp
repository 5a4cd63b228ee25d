#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "crsql/extension.h"
#include "db/auto_extensions.h"
#include "db/pending_erase.h"
#include "db/pending_restore.h"
#include "db/vec_extension.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "util/file_copy.h"
#include "util/sqlite_file.h"

namespace fs = std::filesystem;

namespace zembra::db {

const char* const kVecEmbeddingsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0(\n"
    "            document_chunk_id INTEGER PRIMARY KEY,\n"
    "            embedding FLOAT[384]\n"
    "        );";
const char* const kVecSummaryEmbeddingsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS vec_summary_embeddings USING vec0(\n"
    "            summary_id INTEGER PRIMARY KEY,\n"
    "            embedding FLOAT[384]\n"
    "        );";

namespace {

void print_out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The replication extension's entry point, through the program's auto-extension list.
int replication_entry(sqlite3* db, char**, const sqlite3_api_routines*) { return crsql::init_connection(db); }

// Moves every committed page into the database file so that a byte copy of it is complete.
Result<void> checkpoint(const DbPool& pool) {
  auto row = pool.query_row("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!row) return std::unexpected(row.error());
  if (*row && !(*row)->empty() && (**row)[0].as_int() != 0)
    return fail("the write-ahead log could not be checkpointed (database busy)");
  return {};
}

}  // namespace

AppFolders AppFolders::from_environment() {
  AppFolders f;
  f.app_data_dir = platform::paths::app_data_dir();
  f.local_app_data_dir = f.app_data_dir;
  f.resource_dir = platform::paths::exe_dir();
  return f;
}

std::optional<std::string> read_vault_key() {
  auto key = secure_store::get_entry(secure_store::kVaultKeyEntry);
  if (!key || key->size() < 64) return std::nullopt;
  return key;
}

void finalize_and_close(const DbPool& pool) {
  const std::size_t n = pool.size();
  {
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = pool.acquire();
      if (!c) break;
      (void)(*c)->exec("SELECT crsql_finalize()");
      held.push_back(std::move(*c));
    }
  }
  pool.close();
}

Result<DbEncryptionStatus> encryption_status(const AppFolders& folders, const DbPool* open) {
  if (folders.app_data_dir.empty()) return fail("cannot resolve app data dir: no data folder");
  DbEncryptionStatus s;
  fs::path db = folders.app_data_dir / kDatabaseFile;
  std::error_code ec;
  s.db_exists = fs::exists(db, ec);
  // The file the pool holds is not read behind SQLite (closing a descriptor of our own would drop the
  // process's locks on it): the pool opened it with a key or without.
  const bool pooled = open != nullptr && open->valid() && !open->is_closed() &&
                      fs::path(open->path()).lexically_normal() == db.lexically_normal();
  if (pooled) s.encrypted = s.db_exists && open->encrypted();
  else s.encrypted = s.db_exists && !util::is_plaintext_sqlite(db);
  s.vault_key_present = read_vault_key().has_value();
  s.credential_store_available = secure_store::credential_store_usable();
  return s;
}

Result<DbPool> init_db(const AppFolders& folders, const InitOptions& options) {
  // 1. Folders.
  std::error_code ec;
  fs::create_directories(folders.app_data_dir, ec);
  if (ec) return fail("failed to create app data dir: " + ec.message());

  // 2. The pending erase ran at the start of setup, once, with its full scope (db/pending_erase.h); a
  // marker still here means it is incomplete and runs again at the next start. A staged restore is
  // swapped in now, unless an erase is still pending: the erase wins and discards it.
  const bool erase_pending = fs::exists(folders.app_data_dir / kEraseMarker, ec);
  if (erase_pending) discard_pending_restore(folders.app_data_dir);
  else apply_pending_restore(folders.app_data_dir);

  // 3. Paths.
  const fs::path db_path = folders.app_data_dir / kDatabaseFile;
  const fs::path bak_path = folders.app_data_dir / kSnapshotFile;

  // 4. The vault key.
  switch (secure_store::get_or_create_vault_key(db_path)) {
    case secure_store::VaultKeyOutcome::WriteFailed:
      print_err("[DB] CRITICAL: a new vault key could not be stored in the credential store");
      return fail(
          "VAULT_KEY_WRITE: a new vault key could not be stored in the credential store; the database is not "
          "opened without its key");
    case secure_store::VaultKeyOutcome::KeptForDatabase:
      print_err("[DB] CRITICAL: zembra.db is encrypted but the credential store holds no vault key");
      return fail(
          "VAULT_KEY_MISSING: zembra.db is encrypted but the credential store holds no vault key; restore the key "
          "with the recovery code");
    case secure_store::VaultKeyOutcome::StoreUnavailable:
      log::warn("db",
                "[DB] No usable credential store: no vault key can be kept, so the database opens WITHOUT "
                "encryption");
      break;
    case secure_store::VaultKeyOutcome::Present:
    case secure_store::VaultKeyOutcome::Created:
      break;
  }
  std::optional<std::string> key = read_vault_key();

  // 5. Encrypted or plaintext.
  const bool exists = fs::exists(db_path, ec);
  if (key && exists && util::is_plaintext_sqlite(db_path)) {
    log::warn("db",
              "[DB] Existing plaintext zembra.db found — opening unencrypted (no in-field migration; "
              "pre-launch). Delete it to have ZEMBRA create an encrypted DB.");
    key.reset();
  }

  // 6. sqlite-vec for every connection of the process.
  (void)register_sqlite_vec();
  print_out("[DB] sqlite-vec registered as auto-extension.");

  // 7. The replication extension, compiled in: registered for every connection opened from now on (but the
  // plain ones of db/auto_extensions.h). Its entry point reads nothing, so each connection's key is set
  // before the extension touches the file.
  (void)register_auto_extension(&replication_entry);
  print_out("[DB] cr-sqlite: loading per-connection after key.");
  PoolOptions po;
  po.path = db_path.string();
  po.key = std::move(key);

  // 8. Snapshot, before the pool opens the file: a copy read through a descriptor of our own while SQLite
  // has the file open would drop, when that descriptor closes, every POSIX lock the process holds on the
  // file, and another process could then remove the write-ahead log under the running program. A
  // connection of its own first folds the log into the file (and, closing as the last one, removes it), so
  // the copy has every committed row; the pool opens the file only after the copy is closed. That
  // connection also creates a missing file (a first start is snapshotted too) and, when the file cannot be
  // opened (wrong key, not a database), fails as the pool would: its error, and no snapshot.
  bool fresh_snapshot = false;
  {
    auto folder = DbPool::open(po);
    if (!folder) return std::unexpected(folder.error());
    Result<void> snap = checkpoint(*folder);
    finalize_and_close(*folder);
    if (snap) snap = util::copy_file_atomic(db_path, bak_path);
    if (snap) {
      fresh_snapshot = true;
      print_out(fmt::format("[DB] Snapshot → {}", bak_path.string()));
    } else {
      print_err(fmt::format("[DB] Warning: could not create .bak snapshot: {}", snap.error().message));
    }
  }

  // 9-10. The pool with its first connection; from here on only SQLite opens the file.
  auto pool = DbPool::open(std::move(po));
  if (!pool) return std::unexpected(pool.error());

  // 11. Migrations.
  auto migrated = options.migrations ? run_migrations(*pool, *options.migrations) : run_migrations(*pool);
  if (migrated) {
    // 12. Ready: the vector tables (a missing vec0 module leaves them absent).
    print_out("[DB] Migrations applied successfully.");
    (void)pool->execute(kVecEmbeddingsSql);
    (void)pool->execute(kVecSummaryEmbeddingsSql);
    return std::move(*pool);
  }

  // 13. Failure path.
  const std::string why = migrated.error().message;
  print_err(fmt::format("[DB] Migration failed: {}", why));
  finalize_and_close(*pool);
  if (fresh_snapshot) {
    // Only a snapshot taken at this start is restored: an older one would throw away later data.
    print_err("[DB] Restoring database from .bak snapshot…");
    auto restored = util::copy_file_atomic(bak_path, db_path);
    if (restored) {
      // Log files of the failed run belong to the replaced file and must not be replayed over the snapshot.
      fs::remove(folders.app_data_dir / "zembra.db-wal", ec);
      fs::remove(folders.app_data_dir / "zembra.db-shm", ec);
      print_out("[DB] Database restored successfully.");
    } else {
      print_err(fmt::format("[DB] CRITICAL: .bak restore failed: {}", restored.error().message));
    }
  } else if (fs::exists(bak_path, ec)) {
    print_err("[DB] The .bak snapshot is older than this start and is not restored; the failed migration "
              "was rolled back.");
  }
  return fail("encountered unexpected or invalid data: " + why);
}

}  // namespace zembra::db
