// Opening zembra.db: key handling, encrypted/plaintext decision, pool, snapshot, vector tables, status.
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/db_fixture.h"
#include "util/sqlite_file.h"

namespace zembra {
namespace {

using test::DbTest;

// SQLite's header magic is 16 bytes: these 15 characters and a closing NUL. The NUL is appended
// separately because building a std::string from a literal stops at the first one.
std::string plaintext_header() { return std::string("SQLite format 3") + '\0'; }

TEST_F(DbTest, FirstStartCreatesAnEncryptedDatabaseAtTheLatestVersionWithVectorTables) {
  // Asked before open(), because opening creates both the file and the key.
  auto st0 = db::encryption_status(folders_);
  ASSERT_TRUE(st0);
  EXPECT_FALSE(st0->db_exists);
  EXPECT_FALSE(st0->encrypted);
  EXPECT_FALSE(st0->vault_key_present);  // the status query creates nothing

  db::DbPool pool = open();
  ASSERT_TRUE(pool.valid());
  EXPECT_TRUE(pool.encrypted());
  EXPECT_FALSE(util::is_plaintext_sqlite(db_path()));
  EXPECT_TRUE(std::filesystem::exists(bak_path()));

  auto versions = pool.query_value("SELECT COUNT(*) FROM _schema_migrations WHERE success = TRUE");
  ASSERT_TRUE(versions);
  EXPECT_EQ((*versions)->as_int(), static_cast<std::int64_t>(db::migrations().size()));
  for (const char* t : {"vec_embeddings", "vec_summary_embeddings"}) {
    auto sql = pool.query_value("SELECT sql FROM sqlite_master WHERE name = ?1", {t});
    ASSERT_TRUE(sql && *sql) << t;
  }
  auto vec_sql = pool.query_value("SELECT sql FROM sqlite_master WHERE name = 'vec_embeddings'");
  // SQLite keeps the statement without its IF NOT EXISTS and the final semicolon.
  std::string expected = db::kVecEmbeddingsSql;
  // 14 is the length of "IF NOT EXISTS " with its trailing space. If the constant ever loses that
  // phrase, find() gives npos and replace() throws.
  expected.replace(expected.find("IF NOT EXISTS "), 14, "");
  EXPECT_EQ(expected, (*vec_sql)->as_text() + ";");

  auto st = db::encryption_status(folders_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->encrypted);
  EXPECT_TRUE(st->db_exists);
  EXPECT_TRUE(st->vault_key_present);
  EXPECT_TRUE(st->credential_store_available);
  pool.close();

  // Without the key the bytes do not open.
  auto c = db::Connection::open(db_path().string());
  // Opening succeeds even on an encrypted file, since SQLite reads no page until a statement needs
  // one. The failure shows only at the first read of the schema.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->exec("SELECT COUNT(*) FROM sqlite_master"));
}

TEST_F(DbTest, SecondStartAppliesNothingAndKeepsRows) {
  std::vector<db::Row> book;
  // The fixed order lets rows be compared by index. installed_on and execution_time are included
  // so that a migration run again, or a row written again, would show up.
  const char* book_sql = "SELECT version, description, installed_on, success, checksum, execution_time "
                         "FROM _schema_migrations ORDER BY version";
  {
    db::DbPool pool = open();
    ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES (?1, ?2)", {"k", "v"}));
    book = *pool.query(book_sql);
    pool.close();
  }
  // Must be read before the second open(), which rewrites the snapshot.
  std::string first_snapshot = test::read_file(bak_path());
  db::DbPool pool = open();
  auto again = pool.query(book_sql);
  ASSERT_EQ(again->size(), book.size());
  for (std::size_t i = 0; i < book.size(); ++i)
    for (std::size_t k = 0; k < book[i].size(); ++k) EXPECT_EQ((*again)[i][k].raw(), book[i][k].raw()) << i << "/" << k;
  EXPECT_NE(test::read_file(bak_path()), first_snapshot);  // rewritten: it now holds the config row
  auto v = pool.query_value("SELECT value FROM config WHERE key = ?1", {"k"});
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->as_text(), "v");
  auto times = pool.query_value("SELECT COUNT(*) FROM _schema_migrations");
  EXPECT_EQ((*times)->as_int(), static_cast<std::int64_t>(db::migrations().size()));
  pool.close();
}

TEST_F(DbTest, KeyWithApostropheIsQuotedByDoubling) {
  // 60 characters plus the four of 'o'k make 64, so the key is long enough to be kept. One of 63
  // would be replaced, as the short-key test shows.
  std::string key = std::string(60, 'k') + "'o'k";
  ASSERT_TRUE(secure_store::set_entry("vault-key", key));
  EXPECT_EQ(db::connection_settings_sql(key),
            "PRAGMA key = '" + std::string(60, 'k') + "''o''k'; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; ");
  db::DbPool pool = open();
  ASSERT_TRUE(pool.valid());
  pool.close();
  // The whole text, apostrophes included, is the passphrase.
  auto c = db::Connection::open(db_path().string());
  ASSERT_TRUE(c->exec("PRAGMA key = '" + std::string(60, 'k') + "''o''k'"));
  EXPECT_TRUE(c->exec("SELECT COUNT(*) FROM config"));
}

TEST_F(DbTest, PlaintextDatabaseWithKeyPresentStaysPlaintext) {
  {
    // SQLite creates a missing file but not a missing folder, and this connection is made before
    // open() runs.
    std::filesystem::create_directories(folders_.app_data_dir);
    auto c = db::Connection::open(db_path().string());
    ASSERT_TRUE(c->exec("CREATE TABLE early (x); INSERT INTO early VALUES (1);"));
  }
  db::DbPool pool = open();
  ASSERT_TRUE(pool.valid());
  // The existing file decides, not the key: the status below reports a key, yet the pool stays
  // unencrypted and the old row is readable.
  EXPECT_FALSE(pool.encrypted());
  EXPECT_TRUE(util::is_plaintext_sqlite(db_path()));
  EXPECT_EQ((*pool.query_value("SELECT x FROM early"))->as_int(), 1);
  auto st = db::encryption_status(folders_);
  EXPECT_FALSE(st->encrypted);
  EXPECT_TRUE(st->vault_key_present);
  pool.close();
}

TEST_F(DbTest, UnusableCredentialStoreOpensPlaintextAndTheStatusSaysSo) {
  // Failing reads lead to a plaintext open, while a failing write, in the next test, stops the
  // open altogether.
  store_->fail_reads(platform::no_access_error("no keyring"));
  db::DbPool pool = open();
  ASSERT_TRUE(pool.valid());
  EXPECT_FALSE(pool.encrypted());
  auto st = db::encryption_status(folders_);
  EXPECT_FALSE(st->encrypted);
  EXPECT_FALSE(st->vault_key_present);
  EXPECT_FALSE(st->credential_store_available);
  pool.close();
}

TEST_F(DbTest, FailedKeyWriteRefusesToOpen) {
  // Reads still work here, so the key is found to be absent and storing a new one fails.
  // Encrypting with a key that was never stored would leave a file nobody could open later, so no
  // database file may appear.
  store_->fail_writes(platform::platform_failure_error("denied"));
  auto p = db::init_db(folders_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("VAULT_KEY_WRITE: ")) << p.error().message;
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(DbTest, LostKeyForAnEncryptedDatabaseIsNotReplaced) {
  { open().close(); }
  secure_store::delete_entry("vault-key");
  auto p = db::init_db(folders_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("VAULT_KEY_MISSING: ")) << p.error().message;
  // A new key could not decrypt the existing file, so the failed start must not have stored one.
  EXPECT_FALSE(secure_store::get_entry("vault-key"));
}

TEST_F(DbTest, WrongKeyFailsAtThePoolAndKeepsThePreviousSnapshot) {
  { open().close(); }
  std::string snapshot = test::read_file(bak_path());
  // At 64 characters this key passes the length check and is used as it stands, so the error comes
  // from SQLite reading the file.
  ASSERT_TRUE(secure_store::set_entry("vault-key", std::string(64, 'b')));
  auto p = db::init_db(folders_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "file is not a database");
  // A failed open must not overwrite the last good copy.
  EXPECT_EQ(test::read_file(bak_path()), snapshot);
}

TEST_F(DbTest, ShortKeyIsReplacedBeforeTheFirstOpen) {
  // One character under the 64 required. No database exists yet, so replacing the key locks
  // nothing away.
  ASSERT_TRUE(secure_store::set_entry("vault-key", std::string(63, 'a')));
  db::DbPool pool = open();
  ASSERT_TRUE(pool.encrypted());
  EXPECT_EQ(db::read_vault_key()->size(), 64u);
  pool.close();
}

TEST(PlaintextHeader, IsPlaintextSqliteReadsOnlyTheFirst16Bytes) {
  test::TempDir dir;
  struct Case {
    std::string content;
    bool plain;
  } cases[] = {
      {plaintext_header() + "rest", true},
      {plaintext_header(), true},
      {std::string("SQLite format 3"), false},      // 15 bytes
      {std::string("SQLite format 4") + '\0', false},
      {std::string(32, 'r'), false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the shorter contents also rely on the write
    // truncating it.
    test::write_file(dir / "f", c.content);
    EXPECT_EQ(util::is_plaintext_sqlite(dir / "f"), c.plain) << c.content;
  }
  // A missing file gives false, not an error, so false alone does not mean the file is encrypted.
  EXPECT_FALSE(util::is_plaintext_sqlite(dir / "missing"));
}

TEST_F(DbTest, StatusCountsAShortFileAsEncrypted) {
  std::filesystem::create_directories(folders_.app_data_dir);
  // Five bytes cannot hold the 16-byte header, so the file does not count as plaintext. A missing
  // file, by contrast, is reported as not encrypted.
  test::write_file(db_path(), "short");
  auto st = db::encryption_status(folders_);
  EXPECT_TRUE(st->db_exists);
  EXPECT_TRUE(st->encrypted);
}

}  // namespace
}  // namespace zembra
