// The pending-erase wipe at start: what goes, what stays, and when the marker stays.
#include "db/pending_erase.h"

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "platform/credential_store.h"
#include "secure_store/secure_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  test::write_file(app() / "zembra.db.restore", "x");
  test::write_file(app() / "vault-key.escrow", "x");
  test::write_file(app() / "backups" / "zembra_backup_1.zmbr", "x");
  test::write_file(app() / "backend-data" / "store.json", "x");
  test::write_file(app() / "models" / "tiny.gguf", "kept");
  test::write_file(profile() / "localstorage" / "x.localstorage", "x");
  test::write_file(profile() / "storage" / "origin" / "LocalStorage", "x");
  test::write_file(profile() / "databases" / "indexeddb" / "v1" / "x", "x");
  test::write_file(profile() / "cookies.sqlite", "kept");

  db::apply_pending_erase(app(), app());

  for (auto name : db::kEraseList) EXPECT_FALSE(fs::exists(app() / name)) << name;
  for (auto name : db::kWebStorageList) EXPECT_FALSE(fs::exists(profile() / name)) << name;
  // The downloaded models hold no user data and take long to fetch again.
  EXPECT_TRUE(fs::exists(app() / "models" / "tiny.gguf"));
  EXPECT_TRUE(fs::exists(profile() / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

TEST_F(EraseTest, MarkerAloneIsRemoved) {
  mark();
  db::apply_pending_erase(app(), app());
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

// The marker stays whenever something listed is still there: the next start tries again.
TEST_F(EraseTest, MarkerStaysWhenAnythingListedCouldNotBeDeleted) {
  struct Case {
    const char* refused;
    bool marker_stays;
  } cases[] = {
      {"zembra.db", true}, {"zembra.db-wal", true}, {"zembra.db.bak", true},
      {"media", true},     {"logs", true},          {"localstorage", true},
      {"nothing", false},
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
    if (c.marker_stays)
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

// Every credential entry the program writes goes with the rest, in either store the program uses; an
// entry that cannot be removed keeps the marker.
TEST_F(EraseTest, EveryCredentialEntryGoesFromTheFileAndTheMemoryStore) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::CredentialStore> store;
  };
  const std::vector<Case> cases = {
      {"memory", platform::make_in_memory_credential_store()},
      {"file", platform::make_file_credential_store(dir_.path() / "credentials")},
  };
  db::EraseScope scope{.app_data_dir = app(), .local_app_data_dir = app()};
  for (const auto& e : secure_store::kAllEntries) scope.entries.emplace_back(e.service, e.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::set_credential_store(c.store);
    for (const auto& e : secure_store::kAllEntries) ASSERT_TRUE(c.store->set(e.service, e.name, "v"));
    ASSERT_TRUE(c.store->set(secure_store::kService, "someone-elses", "kept"));
    mark();
    auto out = db::apply_pending_erase(scope);
    EXPECT_TRUE(out.complete);
    for (const auto& e : secure_store::kAllEntries) EXPECT_FALSE(c.store->get(e.service, e.name)) << e.name;
    EXPECT_TRUE(c.store->get(secure_store::kService, "someone-elses"));

    // A store that refuses a removal: the marker stays for the next start.
    ASSERT_TRUE(c.store->set(secure_store::kService, "master-pin", "v"));
    mark();
    db::EraseScope refusing = scope;
    refusing.remove_entry = [](std::string_view, std::string_view name) { return name != "master-pin"; };
    EXPECT_FALSE(db::apply_pending_erase(refusing).complete);
    EXPECT_TRUE(fs::exists(app() / ".erase_pending"));
    EXPECT_TRUE(db::apply_pending_erase(scope).complete);
    EXPECT_FALSE(c.store->get(secure_store::kService, "master-pin"));
  }
  platform::set_credential_store(nullptr);
}

// A kill at any moment of the wipe: the next start finishes it. The child process is killed right after
// its k-th deletion, for every k.
TEST_F(EraseTest, AKillAfterAnyDeletionIsFinishedByTheNextStart) {
  auto fill = [&] {
    for (auto name : db::kEraseList) test::write_file(app() / name / "x", "x");
    test::write_file(app() / "zembra.db", "db");  // a file, not a folder
    for (auto name : db::kWebStorageList) test::write_file(profile() / name / "x", "x");
    test::write_file(dir_.path() / "own-logs" / "zembra.log", "x");
    mark();
  };
  db::EraseScope scope{.app_data_dir = app(), .local_app_data_dir = app(), .folders = {dir_.path() / "own-logs"}};
  scope.report = [](log::Level, std::string) {};
  // How many deletions a whole wipe makes.
  fill();
  int total = 0;
  db::EraseScope counting = scope;
  counting.remove = [&](const fs::path& p, bool folder) {
    ++total;
    std::error_code ec;
    folder ? (void)fs::remove_all(p, ec) : (void)fs::remove(p, ec);
    return ec;
  };
  ASSERT_TRUE(db::apply_pending_erase(counting).complete);
  ASSERT_EQ(total, static_cast<int>(db::kEraseList.size() + db::kWebStorageList.size() + 1));

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    fill();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int done = 0;
      db::EraseScope killed = scope;
      killed.remove = [&](const fs::path& p, bool folder) {
        std::error_code ec;
        folder ? (void)fs::remove_all(p, ec) : (void)fs::remove(p, ec);
        if (++done == k) ::raise(SIGKILL);
        return ec;
      };
      (void)db::apply_pending_erase(killed);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(fs::exists(app() / ".erase_pending"));
    // The next start.
    EXPECT_TRUE(db::apply_pending_erase(scope).complete);
    for (auto name : db::kEraseList) EXPECT_FALSE(fs::exists(app() / name)) << name;
    for (auto name : db::kWebStorageList) EXPECT_FALSE(fs::exists(profile() / name)) << name;
    EXPECT_FALSE(fs::exists(dir_.path() / "own-logs"));
    EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  }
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
