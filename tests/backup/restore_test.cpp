// Restore: the archive is checked whole before anything changes, the escrow is taken only then, and the
// database is staged and swapped in at the next open, before any connection, without stale log files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include "backup/backup.h"
#include "backup/backup_fixture.h"
#include "db/pending_erase.h"
#include "db/pending_restore.h"
#include "records/escrow.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using test::BackupTest;

const std::string kNotice = "\nThe restore takes effect at the next start of ZEMBRA OS.";

std::string escrow_text(char fill) {
  return records::write_backup_escrow(
      records::BackupEscrow{1, std::string(32, fill), std::string(24, fill), std::string(96, fill)});
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class RestoreTest : public BackupTest {
 protected:
  fs::path staged() const { return app() / "zembra.db.restore"; }
  // An archive of the current database holding `n` rows labelled `label`.
  fs::path make_backup(int n, const std::string& label) {
    db::DbPool pool = open_with_rows(0);
    EXPECT_TRUE(pool.execute("DELETE FROM items"));
    add_rows(pool, 0, n, label);
    auto path = backup::perform_automated_backup(app(), records::BackupTarget{}, {.pool = &pool, .clock = &clock_});
    EXPECT_TRUE(path) << (path ? "" : path.error().message);
    clock_.advance(std::chrono::seconds(1));
    pool.close();
    return path ? fs::path(*path) : fs::path();
  }
};

// The older backup comes back at the next open, even though the newer database had rows still in its
// write-ahead log (the -wal left by an unclean end must not be replayed over the restored file).
TEST_F(RestoreTest, OlderBackupReturnsAtTheNextOpen) {
  const fs::path old_archive = make_backup(5, "old");
  db::DbPool pool = open();
  ASSERT_TRUE(pool.execute("DELETE FROM items"));
  add_rows(pool, 0, 30, "new");
  // The program ends without closing the pool cleanly: keep a copy of its -wal and -shm.
  const fs::path wal = db_path().string() + "-wal", shm = db_path().string() + "-shm";
  ASSERT_TRUE(fs::exists(wal));
  const std::string wal_bytes = test::read_file(wal), shm_bytes = test::read_file(shm);

  auto reply = backup::restore_from_path(app(), old_archive.string());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Vault restored from " + old_archive.string() + kNotice);
  // The open database is untouched until the next start.
  EXPECT_EQ(pool.query_value("SELECT count(*) FROM items")->value().as_int(), 30);
  EXPECT_TRUE(fs::exists(staged()));
  pool.close();
  test::write_file(wal, wal_bytes);
  test::write_file(shm, shm_bytes);

  db::DbPool reopened = open();
  EXPECT_FALSE(fs::exists(staged()));
  auto rows = reopened.query("SELECT label FROM items ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[4][0].as_text(), "old4");
  EXPECT_EQ(reopened.query_value("PRAGMA integrity_check")->value().as_text(), "ok");
}

TEST_F(RestoreTest, LocalRestorePicksTheNewestArchiveByTime) {
  const fs::path a = make_backup(1, "a");
  const fs::path b = make_backup(2, "b");
  const fs::path c = make_backup(3, "c");
  set_mtime(a, 1'800'000'000);  // the oldest name, the latest time
  set_mtime(b, 1'700'000'000);
  set_mtime(c, 1'700'000'500);
  test::write_file(backups() / "later.ZMBR", "x");
  set_mtime(backups() / "later.ZMBR", 1'900'000'000);
  auto reply = backup::perform_restore(app(), records::BackupTarget{});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Vault restored from " + a.string() + kNotice);
  EXPECT_EQ(labels_in(staged()), std::vector<std::string>{"a0"});
}

TEST_F(RestoreTest, TargetsWithoutAnArchiveAnswerWithTheirTexts) {
  const std::string share = (home_.path() / "share").string();
  struct Case {
    records::BackupTarget target;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {{}, [] {}, "No such file or directory"},  // never backed up: no folder at all
      {{}, [&] { fs::create_directories(backups()); }, "No .zmbr backups found in local backup directory"},
      {{records::BackupTarget::Kind::Network, share}, [] {},
       "Cannot read UNC path " + share + ": No such file or directory"},
      {{records::BackupTarget::Kind::Network, share}, [&] { test::write_file(fs::path(share) / "a.txt", "x"); },
       "No .zmbr backups found at " + share},
      {{records::BackupTarget::Kind::GDrive, ""}, [] {},
       "GDRIVE_RESTORE_NOT_IMPLEMENTED: Download the .zmbr file from Google Drive and use Local restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    c.prepare();
    auto r = backup::perform_restore(app(), c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(fs::exists(staged()));
  }
}

TEST_F(RestoreTest, NetworkRestoreReadsTheGivenFolder) {
  const fs::path archive = make_backup(2, "net");
  const fs::path share = home_.path() / "share";
  fs::create_directories(share);
  fs::copy_file(archive, share / archive.filename());
  auto r = backup::perform_restore(app(), {records::BackupTarget::Kind::Network, share.string()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Vault restored from " + (share / archive.filename()).string() + kNotice);
  EXPECT_EQ(labels_in(staged()).size(), 2u);
}

TEST_F(RestoreTest, EscrowIsTakenFromTheArchiveOnlyWhenItHasOne) {
  test::write_file(escrow(), escrow_text('a'));
  const fs::path with = make_backup(1, "w");
  test::write_file(escrow(), escrow_text('b'));
  ASSERT_TRUE(backup::restore_archive(with, db_path()));
  EXPECT_EQ(test::read_file(escrow()), escrow_text('a'));

  // An archive without the escrow entry leaves the existing file as it is.
  const fs::path bare = home_.path() / "bare.zmbr";
  test::write_zip(bare, {{"zembra.db", test::read_file(staged())}});
  test::write_file(escrow(), escrow_text('c'));
  ASSERT_TRUE(backup::restore_archive(bare, db_path()));
  EXPECT_EQ(test::read_file(escrow()), escrow_text('c'));

  // A damaged escrow entry does not replace a working escrow.
  const fs::path bad = home_.path() / "bad-escrow.zmbr";
  test::write_zip(bad, {{"zembra.db", "db"}, {"vault-key.escrow", "not an escrow"}});
  ASSERT_TRUE(backup::restore_archive(bad, db_path()));
  EXPECT_EQ(test::read_file(escrow()), escrow_text('c'));
}

// Whatever is wrong with the archive, nothing changes: not the database, not the escrow, nothing staged.
TEST_F(RestoreTest, FailedRestoreChangesNothing) {
  test::write_file(db_path(), "live database");
  test::write_file(escrow(), escrow_text('e'));
  const fs::path no_db = home_.path() / "no-db.zmbr";
  test::write_zip(no_db, {{"vault-key.escrow", escrow_text('x')}, {"sub/zembra.db", "x"}, {"ZEMBRA.DB", "x"}});
  const fs::path not_zip = home_.path() / "not-zip.zmbr";
  test::write_file(not_zip, "this is not a zip archive at all");
  // A damaged database entry: a valid archive whose compressed bytes are altered in the middle.
  const fs::path damaged = home_.path() / "damaged.zmbr";
  {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i * 7919 % 10007) + ";";
    test::write_zip(damaged, {{"vault-key.escrow", escrow_text('y')}, {"zembra.db", big}});
    std::string raw = test::read_file(damaged);
    std::size_t at = raw.find("zembra.db") + 9 + 2000;
    for (int i = 0; i < 64; ++i) raw[at + i] = static_cast<char>(raw[at + i] ^ 0x5a);
    test::write_file(damaged, raw);
  }
  // An encrypted database entry.
  const fs::path encrypted = home_.path() / "encrypted.zmbr";
  {
    int err = 0;
    zip_t* za = zip_open(encrypted.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const char data[] = "secret database";
    zip_int64_t i = zip_file_add(za, "zembra.db", zip_source_buffer(za, data, sizeof data, 0), 0);
    ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "pw"), 0);
    ASSERT_EQ(zip_close(za), 0);
  }

  struct Case {
    fs::path archive;
    std::string error_prefix;
    bool exact;
  };
  const Case cases[] = {
      {no_db, "specified file not found in archive", true},
      {not_zip, "invalid Zip archive: ", false},
      {damaged, "invalid Zip archive: ", false},
      {encrypted, "unsupported Zip archive: Password required to decrypt file", true},
      {home_.path() / "missing.zmbr", "No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    auto r = backup::restore_archive(c.archive, db_path());
    ASSERT_FALSE(r);
    if (c.exact) EXPECT_EQ(r.error().message, c.error_prefix);
    else EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
    EXPECT_EQ(test::read_file(db_path()), "live database");
    EXPECT_EQ(test::read_file(escrow()), escrow_text('e'));
    EXPECT_FALSE(fs::exists(staged()));
  }
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(app())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"vault-key.escrow", "zembra.db"}));
}

TEST_F(RestoreTest, RestoreFromPathChecksThePathFirst) {
  fs::create_directories(app());
  const std::string missing = (home_.path() / "nowhere" / "b.zmbr").string();
  auto r = backup::restore_from_path(app(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Backup file not found: " + missing);
  // The extension is not tested: any archive path works.
  const fs::path odd = home_.path() / "backup.bin";
  test::write_zip(odd, {{"zembra.db", "bytes"}});
  auto ok = backup::restore_from_path(app(), odd.string());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(test::read_file(staged()), "bytes");
}

TEST_F(RestoreTest, StagedRestoreSwapRemovesStaleLogFilesFirst) {
  test::write_file(app() / "zembra.db", "current");
  test::write_file(app() / "zembra.db-wal", "wal");
  test::write_file(app() / "zembra.db-shm", "shm");
  test::write_file(staged(), "restored");
  db::apply_pending_restore(app());
  EXPECT_EQ(test::read_file(app() / "zembra.db"), "restored");
  EXPECT_FALSE(fs::exists(app() / "zembra.db-wal"));
  EXPECT_FALSE(fs::exists(app() / "zembra.db-shm"));
  EXPECT_FALSE(fs::exists(staged()));
  // The mark that tells the sync peers' marks of this database no longer hold.
  EXPECT_TRUE(fs::exists(db::restored_marker_path(app() / "zembra.db")));
  // Nothing staged: nothing happens.
  test::write_file(app() / "zembra.db-wal", "wal");
  db::apply_pending_restore(app());
  EXPECT_TRUE(fs::exists(app() / "zembra.db-wal"));
}

// Erasing all data wins over a restore staged before the next start.
TEST_F(RestoreTest, PendingEraseDiscardsAStagedRestore) {
  const fs::path archive = make_backup(3, "kept?");
  ASSERT_TRUE(backup::restore_archive(archive, db_path()));
  test::write_file(app() / db::kEraseMarker, "");
  // The start's wipe, then the open.
  EXPECT_TRUE(db::apply_pending_erase({.app_data_dir = app(), .local_app_data_dir = app(), .stores = {store_},
                                       .report = [](log::Level, std::string) {}})
                  .complete);
  db::DbPool pool = open();
  EXPECT_FALSE(fs::exists(staged()));
  auto n = pool.query_value("SELECT count(*) FROM sqlite_master WHERE name = 'items'");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->as_int(), 0);
}

}  // namespace
}  // namespace zembra
