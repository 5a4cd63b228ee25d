// Writing the backup archive: a consistent image of a live database, the entry settings, the escrow
// sidecar, and no partial or overwritten archive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <thread>

#include "backup/backup.h"
#include "backup/backup_fixture.h"
#include "platform/log.h"
#include "records/escrow.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using test::BackupTest;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The entry's raw Deflate bytes inflated by zlib alone, which must reach the stream's final block: the
// whole file, or nullopt.
std::optional<std::string> inflate_whole_stream(const fs::path& archive, zip_uint64_t index) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) return std::nullopt;
  std::string raw;
  if (zip_file_t* f = zip_fopen_index(za, index, ZIP_FL_COMPRESSED)) {
    char buf[65536];
    zip_int64_t k;
    while ((k = zip_fread(f, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(k));
    zip_fclose(f);
  }
  zip_discard(za);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}

// Rows committed while the pool is open live only in the write-ahead log; the archive must hold them.
TEST_F(BackupTest, ArchiveHoldsRowsThatAreOnlyInTheWriteAheadLog) {
  db::DbPool pool = open_with_rows(50);
  add_rows(pool, 50, 120, "late");
  ASSERT_GT(fs::file_size(fs::path(db_path().string() + "-wal")), 0u);
  // The main file alone lacks the rows: a byte copy of it would lose them.
  ASSERT_TRUE(fs::copy_file(db_path(), home_.path() / "raw.db"));
  {
    db::PoolOptions po;
    po.path = (home_.path() / "raw.db").string();
    po.key = db::read_vault_key();
    auto raw = db::DbPool::open(po);
    ASSERT_TRUE(raw);
    auto n = raw->query_value("SELECT count(*) FROM items");
    EXPECT_TRUE(!n || (*n)->as_int() < 120);
    raw->close();
  }

  fs::create_directories(backups());
  const fs::path archive = backups() / "a.zmbr";
  auto r = backup::create_archive(db_path(), archive, {.pool = &pool, .clock = &clock_});
  ASSERT_TRUE(r) << r.error().message;

  auto entries = test::read_zip(archive);
  ASSERT_GE(entries.size(), 1u);
  test::write_file(home_.path() / "restored.db", entries[0].data);
  auto labels = labels_in(home_.path() / "restored.db");
  ASSERT_EQ(labels.size(), 120u);
  EXPECT_EQ(labels[49], "row49");
  EXPECT_EQ(labels[119], "late119");
  // The pool still works and writers were only held for the copy.
  EXPECT_TRUE(pool.execute("INSERT INTO items (id, label) VALUES (?1, ?2)", {500, "after"}));
}

// Writers keep committing while backups run; every archive is a whole, openable database.
TEST_F(BackupTest, BackupsTakenWhileWritersCommitAreWhole) {
  db::DbPool pool = open_with_rows(10);
  std::atomic<bool> stop{false};
  std::atomic<int> written{10};
  std::thread writer([&] {
    while (!stop) {
      int i = written.load();
      if (pool.execute("INSERT INTO items (id, label) VALUES (?1, ?2)", {i, "w" + std::to_string(i)})) ++written;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, writer};
  fs::create_directories(backups());
  std::vector<std::size_t> counts;
  for (int k = 0; k < 4; ++k) {
    const fs::path archive = backups() / ("run" + std::to_string(k) + ".zmbr");
    auto r = backup::create_archive(db_path(), archive, {.pool = &pool, .clock = &clock_});
    ASSERT_TRUE(r) << r.error().message;
    auto entries = test::read_zip(archive);
    ASSERT_FALSE(entries.empty());
    test::write_file(home_.path() / "copy.db", entries[0].data);
    auto labels = labels_in(home_.path() / "copy.db");
    // Rows are consecutive from 0: the image is one committed state, with nothing torn.
    for (std::size_t i = 0; i < labels.size(); ++i) ASSERT_EQ(labels[i], (i < 10 ? "row" : "w") + std::to_string(i));
    counts.push_back(labels.size());
  }
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_GE(counts.back(), 10u);
}

TEST_F(BackupTest, EntriesFollowTheArchiveLayout) {
  db::DbPool pool = open_with_rows(3);
  records::BackupEscrow esc{1, std::string(32, 'a'), std::string(24, 'b'), std::string(96, 'c')};
  test::write_file(escrow(), records::write_backup_escrow(esc));
  fs::create_directories(backups());
  const fs::path archive = backups() / "layout.zmbr";
  ASSERT_TRUE(backup::create_archive(db_path(), archive, {.pool = &pool, .clock = &clock_}));

  auto entries = test::read_zip(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "zembra.db");
  EXPECT_EQ(entries[1].name, "vault-key.escrow");
  EXPECT_EQ(entries[1].data, test::read_file(escrow()));
  // The database entry is a byte image of a file that opens with the key (pages stay encrypted).
  EXPECT_NE(entries[0].data.substr(0, 16), std::string("SQLite format 3\0", 16));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.encryption, ZIP_EM_NONE);
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(e.attributes, 0100600u << 16);
  }

  // The raw headers: both entries carry the clock's UTC time (09:15:02), no extra fields (no ZIP64), and
  // the archive has no comment and no ZIP64 end records.
  const std::string raw = test::read_file(archive);
  auto u16 = [&](std::size_t off) { return static_cast<unsigned>(static_cast<unsigned char>(raw[off]) | static_cast<unsigned char>(raw[off + 1]) << 8); };
  auto u32 = [&](std::size_t off) { return u16(off) | u16(off + 2) << 16; };
  const backup::DosTime want = backup::dos_time(clock_.now());
  EXPECT_EQ(want.time, (9u << 11) | (15u << 5) | 1u);
  EXPECT_EQ(want.date, ((2025u - 1980u) << 9) | (3u << 5) | 14u);
  std::size_t off = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(u32(off), 0x04034b50u);
    EXPECT_EQ(u16(off + 4), 20u);  // version needed: 2.0 (Deflate, no ZIP64)
    EXPECT_EQ(u16(off + 6) & 0x0001, 0u);  // not encrypted
    EXPECT_EQ(u16(off + 8), 8u);  // Deflate
    EXPECT_EQ(u16(off + 10), want.time);
    EXPECT_EQ(u16(off + 12), want.date);
    EXPECT_EQ(u16(off + 28), 0u) << "extra field in local header " << i;
    std::size_t name_len = u16(off + 26);
    std::size_t comp = u32(off + 18);
    off += 30 + name_len + comp + ((u16(off + 6) & 8) ? 16 : 0);
  }
  EXPECT_EQ(raw.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_EQ(raw.find(std::string("PK\x06\x07", 4)), std::string::npos);
  ASSERT_GE(raw.size(), 22u);
  EXPECT_EQ(u32(raw.size() - 22), 0x06054b50u);
  EXPECT_EQ(u16(raw.size() - 2), 0u);  // comment length
}

TEST_F(BackupTest, WithoutEscrowTheArchiveHoldsTheDatabaseAndOneWarningNamesTheSidecar) {
  db::DbPool pool = open_with_rows(2);
  fs::create_directories(backups());
  log::Capture capture("warn");
  ASSERT_TRUE(backup::create_archive(db_path(), backups() / "x.zmbr", {.pool = &pool, .clock = &clock_}));
  auto entries = test::read_zip(backups() / "x.zmbr");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "zembra.db");
  // Other warnings may come on a loaded machine (a slow connection acquire): the backup's own count.
  std::vector<log::Record> warnings;
  for (auto& r : capture.records())
    if (r.target == "zembra_desktop::backup") warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "[backup] No vault-key.escrow sidecar — backup recovery is not set up; this archive can only be restored "
            "on THIS machine. Call ensure_backup_escrow first.");
}

TEST_F(BackupTest, DatabaseNotOpenInThisProcessIsReadWithTheStoredKey) {
  {
    db::DbPool pool = open_with_rows(7);
    pool.close();
  }
  fs::create_directories(backups());
  ASSERT_TRUE(backup::create_archive(db_path(), backups() / "closed.zmbr", {.clock = &clock_}));
  auto entries = test::read_zip(backups() / "closed.zmbr");
  ASSERT_FALSE(entries.empty());
  test::write_file(home_.path() / "c.db", entries[0].data);
  EXPECT_EQ(labels_in(home_.path() / "c.db").size(), 7u);
}

// A file of many pieces and several batches: the entry inflates to the file's exact bytes. Repeated
// text compresses, with matches across piece boundaries; random bytes do not, and go out as stored
// blocks between compressed ones.
TEST_F(BackupTest, LargeDatabaseRoundTripsThroughManyPieces) {
  struct Case {
    const char* name;
    bool random_rows;  // every other row is random bytes
    double max_ratio;  // archive size over file size
  };
  const Case cases[] = {{"compressible text", false, 0.1}, {"random rows between text rows", true, 0.8}};
  std::string text;
  for (int i = 0; text.size() < 60'000; ++i) text += "invoice " + std::to_string(i % 97) + " paid; ";
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(db_path(), ec);
    fs::remove_all(backups(), ec);
    fs::create_directories(app());
    {
      auto conn = db::Connection::open(db_path().string());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB); BEGIN;"));
      for (int i = 0; i < 700; ++i) {
        std::string body = std::to_string(i) + text;
        if (c.random_rows && i % 2 == 1)
          for (char& ch : body) ch = static_cast<char>(rng());
        ASSERT_TRUE(conn->execute("INSERT INTO t (body) VALUES (?1)", {db::Blob(body.begin(), body.end())}));
      }
      ASSERT_TRUE(conn->exec("COMMIT;"));
    }
    const std::string file = test::read_file(db_path());
    ASSERT_GT(file.size(), 36u << 20);  // more than two batches on eight threads
    fs::create_directories(backups());
    ASSERT_TRUE(backup::create_archive(db_path(), backups() / "big.zmbr", {.clock = &clock_}));
    auto entries = test::read_zip(backups() / "big.zmbr");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].data == file) << "the inflated entry differs from the database file";
    auto whole = inflate_whole_stream(backups() / "big.zmbr", 0);
    ASSERT_TRUE(whole) << "the entry is not one whole Deflate stream";
    EXPECT_TRUE(*whole == file);
    EXPECT_LT(static_cast<double>(fs::file_size(backups() / "big.zmbr")), file.size() * c.max_ratio);
  }
}

TEST_F(BackupTest, EmptyDatabaseFileGivesAnEmptyEntry) {
  test::write_file(db_path(), "");
  fs::create_directories(backups());
  ASSERT_TRUE(backup::create_archive(db_path(), backups() / "empty.zmbr", {.clock = &clock_}));
  auto entries = test::read_zip(backups() / "empty.zmbr");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "");
}

// A failed backup leaves nothing behind that a listing or a restore could pick up.
TEST_F(BackupTest, FailedBackupLeavesNoFileInTheFolder) {
  fs::create_directories(backups());
  auto r = backup::create_archive(db_path(), backups() / "missing.zmbr", {.clock = &clock_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_TRUE(names_in(backups()).empty());
}

// Two backups in the same second: the second fails clearly and the first archive stays as it was.
TEST_F(BackupTest, SecondBackupInTheSameSecondDoesNotReplaceTheFirst) {
  db::DbPool pool = open_with_rows(4);
  backup::BackupOptions o{.pool = &pool, .clock = &clock_};
  auto first = backup::perform_automated_backup(app(), records::BackupTarget{}, o);
  ASSERT_TRUE(first) << first.error().message;
  const std::string before = test::read_file(*first);
  add_rows(pool, 4, 8, "more");
  auto second = backup::perform_automated_backup(app(), records::BackupTarget{}, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "BACKUP_EXISTS: " + *first + " already exists");
  EXPECT_EQ(test::read_file(*first), before);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zembra_backup_20250314_091502.zmbr"});
  // One second later the next backup gets its own name.
  clock_.advance(std::chrono::seconds(1));
  auto third = backup::perform_automated_backup(app(), records::BackupTarget{}, o);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(fs::path(*third).filename(), "zembra_backup_20250314_091503.zmbr");
}

// Concurrent backups in the same second: exactly one archive, the others fail, nothing half-written.
TEST_F(BackupTest, ConcurrentBackupsInOneSecondWriteOneArchive) {
  db::DbPool pool = open_with_rows(4);
  backup::BackupOptions o{.pool = &pool, .clock = &clock_};
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto r = backup::perform_automated_backup(app(), records::BackupTarget{}, o);
      if (r) ++ok;
      else if (r.error().message.starts_with("BACKUP_EXISTS: ")) ++exists;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, 3);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zembra_backup_20250314_091502.zmbr"});
  EXPECT_EQ(test::read_zip(backups() / "zembra_backup_20250314_091502.zmbr").size(), 1u);
}

TEST(BackupNames, UtcTimeAndDosTime) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    std::int64_t unix_secs;
    const char* name;
    unsigned date, time;
  };
  const Case cases[] = {
      {1741943702, "zembra_backup_20250314_091502.zmbr", (45u << 9) | (3u << 5) | 14u, (9u << 11) | (15u << 5) | 1u},
      {1741987800, "zembra_backup_20250314_213000.zmbr", (45u << 9) | (3u << 5) | 14u, (21u << 11) | (30u << 5)},
      {315532800, "zembra_backup_19800101_000000.zmbr", 0x21, 0},        // the first time the form holds
      {315532799, "zembra_backup_19791231_235959.zmbr", 0x21, 0},        // before 1980
      {4354819200, "zembra_backup_21080101_000000.zmbr", 0x21, 0},       // after 2107
      {4354819199, "zembra_backup_21071231_235959.zmbr", (127u << 9) | (12u << 5) | 31u, (23u << 11) | (59u << 5) | 29u},
  };
  // A zone two hours ahead of UTC changes nothing: 23:30 there is 21:30 in the name and the entries.
  test::ScopedEnv tz("TZ", "EET-2");
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_clock::time_point t{seconds(c.unix_secs)};
    EXPECT_EQ(backup::archive_file_name(t), c.name);
    EXPECT_EQ(backup::dos_time(t), (backup::DosTime{static_cast<std::uint16_t>(c.date), static_cast<std::uint16_t>(c.time)}));
  }
}

}  // namespace
}  // namespace zembra
