// Snapshot and restore around a failed migration run, with rows that live only in the write-ahead log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/db_fixture.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using test::DbTest;

std::vector<db::Migration> with_broken_migration() {
  std::vector<db::Migration> set(db::migrations().begin(), db::migrations().end());
  set.push_back(db::make_migration(1000, "broken", "CREATE TABLE IF NOT EXISTS t26 (x);\nSELECT * FROM missing_table;\n"));
  return set;
}

TEST_F(DbTest, FailedMigrationRestoresTheSnapshotWithRowsThatWereOnlyInTheLog) {
  { open().close(); }
  {
    // Commit rows and leave them in zembra.db-wal only (no checkpoint when this connection closes).
    db::Connection c = raw();
    sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(c.exec("PRAGMA wal_autocheckpoint = 0"));
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO config (key, value) VALUES (?1, 'committed')", {"k" + std::to_string(i)}));
  }
  ASSERT_GT(fs::file_size(folders_.app_data_dir / "zembra.db-wal"), 0u);

  auto set = with_broken_migration();
  auto p = db::init_db(folders_, {.migrations = std::span<const db::Migration>(set)});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            "encountered unexpected or invalid data: while executing migration 1000: no such table: missing_table");

  // The file is the snapshot of this start, and no stale log is left to be replayed over it.
  EXPECT_EQ(test::read_file(db_path()), test::read_file(bak_path()));
  EXPECT_FALSE(fs::exists(folders_.app_data_dir / "zembra.db-wal"));
  EXPECT_FALSE(fs::exists(folders_.app_data_dir / "zembra.db-shm"));

  db::DbPool pool = open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM config WHERE value = 'committed'"))->as_int(), 50);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 't26'"))->as_int(), 0);
  pool.close();
}

TEST_F(DbTest, UnknownRecordedVersionIsRefusedAndTheFileRestored) {
  { open().close(); }
  {
    db::Connection c = raw();
    ASSERT_TRUE(c.exec("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                       "VALUES (1001, 'newer program', TRUE, x'01', 5)"));
  }
  auto p = db::init_db(folders_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            "encountered unexpected or invalid data: migration 1001 was previously applied but is missing in the "
            "resolved migrations");
  EXPECT_EQ(test::read_file(db_path()), test::read_file(bak_path()));
}

// When no snapshot could be taken at this start, an older one is never copied over newer data.
TEST_F(DbTest, StaleSnapshotIsNotRestored) {
  { open().close(); }
  fs::remove(bak_path());
  fs::create_directories(bak_path() / "blocker");  // the snapshot cannot be written
  {
    db::DbPool pool = open();
    ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('newer', 'data')"));
    pool.close();
  }
  auto set = with_broken_migration();
  auto p = db::init_db(folders_, {.migrations = std::span<const db::Migration>(set)});
  ASSERT_FALSE(p);
  db::DbPool pool = open();
  EXPECT_EQ((*pool.query_value("SELECT value FROM config WHERE key = 'newer'"))->as_text(), "data");
  pool.close();
}

// The replication extension is compiled in: announced once, and present on every connection of the pool
// (each opened with its key before the extension reads anything).
TEST_F(DbTest, ReplicationExtensionOnEveryConnection) {
  testing::internal::CaptureStdout();
  db::DbPool pool = open();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[DB] cr-sqlite: loading per-connection after key.\n"), std::string::npos);
  EXPECT_EQ(out.find("binary not found"), std::string::npos);
  ASSERT_TRUE(pool.execute("SELECT crsql_as_crr('vault_documents')"));
  {
    auto a = pool.acquire(), b = pool.acquire(), c = pool.acquire();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE((*c)->execute("INSERT INTO vault_documents (source, external_id, title) VALUES ('s', 'e', 't')"));
    EXPECT_EQ((*(*b)->query_value("SELECT crsql_db_version()"))->as_int(), 1);
  }
  db::finalize_and_close(pool);
  EXPECT_TRUE(pool.is_closed());
}

}  // namespace
}  // namespace zembra
