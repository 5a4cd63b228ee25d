// The pending-erase wipe at start: what goes, what stays, and when the marker stays.
#include "db/pending_erase.h"

#include <gtest/gtest.h>

#include "db/db_fixture.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

class EraseTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }
  fs::path profile() const { return db::webview_data_dir(app()); }
  void SetUp() override { fs::create_directories(app()); }
  void mark() { test::write_file(app() / ".erase_pending", "x"); }
  test::TempDir dir_;
};

TEST_F(EraseTest, WithoutMarkerNothingIsTouched) {
  test::write_file(app() / "zembra.db", "db");
  fs::create_directories(app() / "media");
  db::apply_pending_erase(app(), app());
  EXPECT_TRUE(fs::exists(app() / "zembra.db"));
  EXPECT_TRUE(fs::exists(app() / "media"));
}

TEST_F(EraseTest, EverythingListedGoesAndOthersStay) {
  mark();
  for (const char* f : {"zembra.db", "zembra.db-wal", "zembra.db-shm", "zembra.db.bak", "media"})  // media as a file
    test::write_file(app() / f, "x");
  test::write_file(app() / "logs" / "a" / "b.log", "x");
  test::write_file(app() / "cache" / "c", "x");
  test::write_file(app() / "vault-key.escrow", "kept");
  test::write_file(app() / "backups" / "zembra_backup_1.zmbr", "kept");
  test::write_file(profile() / "localstorage" / "x.localstorage", "x");
  test::write_file(profile() / "storage" / "origin" / "LocalStorage", "x");
  test::write_file(profile() / "databases" / "indexeddb" / "v1" / "x", "x");
  test::write_file(profile() / "cookies.sqlite", "kept");

  db::apply_pending_erase(app(), app());

  for (auto name : db::kEraseList) EXPECT_FALSE(fs::exists(app() / name)) << name;
  for (auto name : db::kWebStorageList) EXPECT_FALSE(fs::exists(profile() / name)) << name;
  EXPECT_TRUE(fs::exists(app() / "vault-key.escrow"));
  EXPECT_TRUE(fs::exists(app() / "backups" / "zembra_backup_1.zmbr"));
  EXPECT_TRUE(fs::exists(profile() / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

TEST_F(EraseTest, MarkerAloneIsRemoved) {
  mark();
  db::apply_pending_erase(app(), app());
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

// The marker stays only when the user's data itself is still there.
TEST_F(EraseTest, MarkerStaysOnlyWhenADatabaseFileCouldNotBeDeleted) {
  struct Case {
    const char* refused;
    bool marker_stays;
  } cases[] = {
      {"zembra.db", true},  {"zembra.db-wal", true}, {"zembra.db.bak", true},
      {"media", false},     {"logs", false},         {"localstorage", false},
  };
  for (const auto& c : cases) {
    mark();
    for (const char* f : {"zembra.db", "zembra.db-wal", "zembra.db.bak"}) test::write_file(app() / f, "x");
    fs::create_directories(app() / "media");
    fs::create_directories(app() / "logs");
    fs::create_directories(profile() / "localstorage");
    auto refuse = [&](const fs::path& p, bool folder) -> std::error_code {
      if (p.filename() == c.refused) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      folder ? (void)fs::remove_all(p, ec) : (void)fs::remove(p, ec);
      return ec;
    };
    db::apply_pending_erase(app(), app(), refuse);
    EXPECT_EQ(fs::exists(app() / ".erase_pending"), c.marker_stays) << c.refused;
    EXPECT_TRUE(fs::exists(c.refused == std::string("localstorage") ? profile() / "localstorage" : app() / c.refused));
    // Everything else went.
    for (const char* f : {"zembra.db", "zembra.db-wal", "zembra.db.bak", "media", "logs"})
      if (f != std::string(c.refused)) EXPECT_FALSE(fs::exists(app() / f)) << c.refused << " / " << f;
    fs::remove_all(app());
    fs::create_directories(app());
  }
}

TEST_F(EraseTest, LinksAreRemovedNotFollowed) {
  mark();
  test::write_file(dir_.path() / "outside" / "precious", "kept");
  fs::create_directory_symlink(dir_.path() / "outside", app() / "media");
  db::apply_pending_erase(app(), app());
  EXPECT_FALSE(fs::exists(fs::symlink_status(app() / "media")));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "precious"));
}

// The open after an erase starts a fresh, encrypted database with every migration.
class EraseOpenTest : public test::DbTest {};

TEST_F(EraseOpenTest, OpenAfterEraseCreatesAFreshDatabase) {
  {
    db::DbPool pool = open();
    ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('a', 'b')"));
    pool.close();
  }
  test::write_file(folders_.app_data_dir / ".erase_pending", "");
  db::DbPool pool = open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM config"))->as_int(), 0);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM _schema_migrations"))->as_int(),
            static_cast<std::int64_t>(db::migrations().size()));
  EXPECT_TRUE(pool.encrypted());
  EXPECT_FALSE(fs::exists(folders_.app_data_dir / ".erase_pending"));
  pool.close();
}

}  // namespace
}  // namespace zembra
