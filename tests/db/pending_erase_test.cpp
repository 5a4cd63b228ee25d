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
  // The wipe over this folder, with the memory store of the fixture.
  db::EraseScope scope() const {
    return db::EraseScope{.app_data_dir = app(), .local_app_data_dir = app(), .stores = {memory_}};
  }
  db::EraseOutcome wipe() const { return db::apply_pending_erase(scope()); }
  test::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> memory_ = platform::make_in_memory_credential_store();
};

TEST_F(EraseTest, WithoutMarkerNothingIsTouched) {
  test::write_file(app() / "zembra.db", "db");
  fs::create_directories(app() / "media");
  EXPECT_FALSE(wipe().marker_found);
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
  // The window's website data, its HTTP cache (media served cacheable) among it.
  test::write_file(profile() / "localstorage" / "x.localstorage", "x");
  test::write_file(profile() / "storage" / "origin" / "LocalStorage", "x");
  test::write_file(profile() / "databases" / "indexeddb" / "v1" / "x", "x");
  test::write_file(profile() / "cache" / "WebKitCache" / "Version 16" / "Records" / "media", "x");
  test::write_file(profile() / "cookies.sqlite", "x");
  // Half-finished update downloads.
  test::write_file(app() / ".update-0123456789abcdef.part", "x");
  test::write_file(app() / ".update-fedcba9876543210.part", "x");
  test::write_file(app() / "update-notes.txt", "kept");

  auto out = wipe();
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(out.left.empty());

  for (auto name : db::kEraseList) EXPECT_FALSE(fs::exists(app() / name)) << name;
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_FALSE(fs::exists(app() / ".update-0123456789abcdef.part"));
  EXPECT_FALSE(fs::exists(app() / ".update-fedcba9876543210.part"));
  // The downloaded models hold no user data and take long to fetch again.
  EXPECT_TRUE(fs::exists(app() / "models" / "tiny.gguf"));
  EXPECT_TRUE(fs::exists(app() / "update-notes.txt"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

TEST_F(EraseTest, MarkerAloneIsRemoved) {
  mark();
  EXPECT_TRUE(wipe().complete);
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
}

// The marker stays whenever something listed is still there: the next start tries again.
TEST_F(EraseTest, MarkerStaysWhenAnythingListedCouldNotBeDeleted) {
  struct Case {
    const char* refused;
    bool marker_stays;
  } cases[] = {
      {"zembra.db", true}, {"zembra.db-wal", true}, {"zembra.db.bak", true},
      {"media", true},     {"logs", true},          {"webview", true},
      {"nothing", false},
  };
  for (const auto& c : cases) {
    mark();
    for (const char* f : {"zembra.db", "zembra.db-wal", "zembra.db.bak"}) test::write_file(app() / f, "x");
    fs::create_directories(app() / "media");
    fs::create_directories(app() / "logs");
    fs::create_directories(profile() / "cache");
    auto refuse = [&](const fs::path& p, bool folder) -> std::error_code {
      if (p.filename() == c.refused) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      folder ? (void)fs::remove_all(p, ec) : (void)fs::remove(p, ec);
      return ec;
    };
    db::EraseScope refusing = scope();
    refusing.remove = refuse;
    auto out = db::apply_pending_erase(refusing);
    EXPECT_EQ(fs::exists(app() / ".erase_pending"), c.marker_stays) << c.refused;
    EXPECT_EQ(out.complete, !c.marker_stays) << c.refused;
    if (c.marker_stays) {
      EXPECT_TRUE(fs::exists(app() / c.refused));
      EXPECT_EQ(out.left, std::vector<std::string>{c.refused});
    }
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
  EXPECT_TRUE(wipe().complete);
  EXPECT_FALSE(fs::exists(fs::symlink_status(app() / "media")));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "precious"));
}

// Every credential entry the program writes goes with the rest, from every store given: the one chosen this
// run and the one an earlier run chose (the choice is made at each start).
TEST_F(EraseTest, EveryCredentialEntryGoesFromEveryStore) {
  auto chosen = platform::make_in_memory_credential_store();
  auto earlier = platform::make_file_credential_store(dir_.path() / "credentials");
  db::EraseScope both{.app_data_dir = app(), .local_app_data_dir = app(), .stores = {chosen, earlier}};
  for (const auto& e : secure_store::kAllEntries) both.entries.emplace_back(e.service, e.name);
  for (const auto& store : {std::shared_ptr<platform::CredentialStore>(chosen), earlier}) {
    for (const auto& e : secure_store::kAllEntries) ASSERT_TRUE(store->set(e.service, e.name, "v"));
    ASSERT_TRUE(store->set(secure_store::kService, "someone-elses", "kept"));
  }
  mark();
  EXPECT_TRUE(db::apply_pending_erase(both).complete);
  for (const auto& store : {std::shared_ptr<platform::CredentialStore>(chosen), earlier}) {
    SCOPED_TRACE(store->backend_name());
    for (const auto& e : secure_store::kAllEntries) EXPECT_FALSE(store->get(e.service, e.name)) << e.name;
    EXPECT_TRUE(store->get(secure_store::kService, "someone-elses"));
  }
}

// An entry that cannot be deleted: the wipe says which, reports itself incomplete (never complete), keeps
// the marker, and the next start deletes it once it can.
TEST_F(EraseTest, AnUndeletableEntryKeepsTheMarkerUntilItCanBeDeleted) {
  db::EraseScope s = scope();
  for (const auto& e : secure_store::kAllEntries) s.entries.emplace_back(e.service, e.name);
  std::vector<std::string> lines;
  s.report = [&lines](log::Level, std::string line) { lines.push_back(std::move(line)); };
  for (const auto& e : secure_store::kAllEntries) ASSERT_TRUE(memory_->set(e.service, e.name, "v"));
  test::write_file(app() / "zembra.db", "db");
  memory_->fail_removes(platform::platform_failure_error("the keyring is locked"));
  mark();
  auto out = db::apply_pending_erase(s);
  EXPECT_TRUE(out.marker_found);
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.left.size(), secure_store::kAllEntries.size());
  EXPECT_TRUE(fs::exists(app() / ".erase_pending"));
  EXPECT_FALSE(fs::exists(app() / "zembra.db"));
  EXPECT_TRUE(memory_->get(secure_store::kService, "refresh-token"));
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[ERASE] Could not delete the credential entry zembra-ai/refresh-token: memory store: "
                  "Platform secure storage failure: the keyring is locked"));
  EXPECT_TRUE(has("[ERASE] Factory reset incomplete"));
  EXPECT_FALSE(has("Factory reset complete"));

  // The next start, the store answering again.
  memory_->fail_removes(std::nullopt);
  lines.clear();
  out = db::apply_pending_erase(s);
  EXPECT_TRUE(out.complete);
  EXPECT_FALSE(memory_->get(secure_store::kService, "refresh-token"));
  EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  EXPECT_TRUE(has("[ERASE] Factory reset complete"));
}

// A kill at any moment of the wipe: the next start finishes it. The child process is killed right after
// its k-th deletion, for every k.
TEST_F(EraseTest, AKillAfterAnyDeletionIsFinishedByTheNextStart) {
  auto fill = [&] {
    for (auto name : db::kEraseList) test::write_file(app() / name / "x", "x");
    test::write_file(app() / "zembra.db", "db");  // a file, not a folder
    test::write_file(profile() / "cache" / "x", "x");
    test::write_file(app() / ".update-0123456789abcdef.part", "x");
    test::write_file(dir_.path() / "own-logs" / "zembra.log", "x");
    mark();
  };
  db::EraseScope scope = this->scope();
  scope.folders = {dir_.path() / "own-logs"};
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
  // The data folder's list, one update leftover, the website data and the own folder.
  ASSERT_EQ(total, static_cast<int>(db::kEraseList.size() + 3));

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
    EXPECT_FALSE(fs::exists(profile()));
    EXPECT_FALSE(fs::exists(app() / ".update-0123456789abcdef.part"));
    EXPECT_FALSE(fs::exists(dir_.path() / "own-logs"));
    EXPECT_FALSE(fs::exists(app() / ".erase_pending"));
  }
}

// The open after an erase starts a fresh, encrypted database with every migration.
class EraseOpenTest : public test::DbTest {
 protected:
  db::EraseOutcome wipe() {
    return db::apply_pending_erase(db::EraseScope{.app_data_dir = folders_.app_data_dir,
                                                  .local_app_data_dir = folders_.local_app_data_dir,
                                                  .report = [](log::Level, std::string) {}});
  }
};

TEST_F(EraseOpenTest, OpenAfterEraseCreatesAFreshDatabase) {
  {
    db::DbPool pool = open();
    ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('a', 'b')"));
    pool.close();
  }
  test::write_file(folders_.app_data_dir / ".erase_pending", "");
  ASSERT_TRUE(wipe().complete);  // as setup runs it, before the open
  db::DbPool pool = open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM config"))->as_int(), 0);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM _schema_migrations"))->as_int(),
            static_cast<std::int64_t>(db::migrations().size()));
  EXPECT_TRUE(pool.encrypted());
  EXPECT_FALSE(fs::exists(folders_.app_data_dir / ".erase_pending"));
  pool.close();
}

// The open never wipes: after an incomplete wipe the marker stays for the next start, and the backend's
// data folder (its service started before the open) is left alone.
TEST_F(EraseOpenTest, TheOpenLeavesAnIncompleteWipeAsItFoundIt) {
  test::write_file(folders_.app_data_dir / ".erase_pending", "");
  test::write_file(folders_.app_data_dir / "backend-data" / "app-backend-0123" / "index.js", "x");
  test::write_file(folders_.app_data_dir / "logs" / "backend.log", "x");
  test::write_file(folders_.app_data_dir / "zembra.db.restore", "a staged restore");
  db::DbPool pool = open();
  pool.close();
  EXPECT_TRUE(fs::exists(folders_.app_data_dir / ".erase_pending"));
  EXPECT_TRUE(fs::exists(folders_.app_data_dir / "backend-data" / "app-backend-0123" / "index.js"));
  EXPECT_TRUE(fs::exists(folders_.app_data_dir / "logs" / "backend.log"));
  // An erase still pending wins over a staged restore.
  EXPECT_FALSE(fs::exists(folders_.app_data_dir / "zembra.db.restore"));
}

}  // namespace
}  // namespace zembra
