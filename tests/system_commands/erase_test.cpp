// Erasing all data and resetting the node on real databases, with a loopback stand-in for the backend
// service: the marker's text, the order that makes an interrupted erase still end in a full wipe, the
// backend down, slow or failing, replication finalised on distinct connections, and the node reset.
#include "system_commands/erase.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/pending_erase.h"
#include "platform/log.h"
#include "secure_store/secure_store.h"
#include "support/program_env.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EraseMarkerText, Rfc3339InUtcWithAsFewFractionDigitsAsShowTheValue) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(2026y / March / 1) + 14h + 5min + 9s;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {base, "2026-03-01T14:05:09+00:00"},
      {base + 250ms, "2026-03-01T14:05:09.250+00:00"},
      {base + 1us, "2026-03-01T14:05:09.000001+00:00"},
      {base + 120us, "2026-03-01T14:05:09.000120+00:00"},
      {base + 100ns, "2026-03-01T14:05:09.000000100+00:00"},
      {base + 123456789ns, "2026-03-01T14:05:09.123456789+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {sys_days(2024y / February / 29) + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(system_commands::erase_marker_text(t), text);
}

class Erase : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
  }
  system_commands::EraseRequest request(const std::string& backend) {
    system_commands::EraseRequest r;
    r.app_data_dir = [this]() -> Result<fs::path> { return folders_.app_data_dir; };
    r.backend_erase_url = backend + "/api/system/erase-local-data";
    r.local_secret = std::string(64, 'c');
    r.backend_timeout = std::chrono::seconds(1);
    r.now = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56); };
    return r;
  }
  fs::path marker() const { return folders_.app_data_dir / db::kEraseMarker; }
  db::DbPool pool_;
};

TEST_F(Erase, GoesOnWhateverTheBackendDoes) {
  struct Case {
    const char* name;
    std::optional<test::StubReply> reply;  // nothing: no backend listening
  };
  const std::vector<Case> cases = {
      {"down", std::nullopt},
      // Answers long after the bound below (the server's stop ends the wait), so an erase that waited for it
      // fails the test however busy the machine is.
      {"slow", test::StubReply{.status = 200, .body = "{}", .delay = 3min}},
      {"error", test::StubReply{.status = 500, .body = "boom"}},
      {"fine", test::StubReply{.status = 200, .body = R"({"ok":true})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ = open();
    fs::remove(marker());
    test::StubServer backend;
    if (c.reply) backend.on("POST", "/api/system/erase-local-data", *c.reply);
    log::Capture logs;
    const auto start = Clock::now();
    auto r = system_commands::erase_all_data(pool_, request(c.reply ? backend.url() : test::kClosedLoopbackUrl));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    // Whatever the backend does. The erase's own work (a connection opened, and its key derived, for each
    // the pool may hold) takes seconds on a busy machine, so the bound is far from it and far from the slow
    // backend's answer.
    EXPECT_LT(took, 1min);
    EXPECT_EQ(test::read_file(marker()), "2025-12-18T00:00:00+00:00");
    EXPECT_TRUE(pool_.is_closed());
    EXPECT_TRUE(logs.contains("[ERASE] Sentinel written — DB will be wiped on next boot."));
    if (c.reply) {
      auto req = backend.wait_for("/api/system/erase-local-data", 30s);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->method, "POST");
      EXPECT_EQ(req->header("x-zembra-local"), std::string(64, 'c'));
      EXPECT_EQ(req->body, "");
    }
    // The next start wipes the database before it opens it: a fresh one opens.
    EXPECT_TRUE(db::apply_pending_erase({.app_data_dir = folders_.app_data_dir,
                                         .local_app_data_dir = folders_.local_app_data_dir,
                                         .stores = {store_},
                                         .report = [](log::Level, std::string) {}})
                    .complete);
    db::DbPool fresh = open();
    EXPECT_EQ((*fresh.query_value("SELECT COUNT(*) FROM traces"))->as_int(), 0);
    EXPECT_FALSE(fs::exists(marker()));
    fresh.close();
  }
}

TEST_F(Erase, AMarkerThatCannotBeWrittenLeavesEverythingAsItWas) {
  test::StubServer backend;
  backend.on("POST", "/api/system/erase-local-data", {.status = 200, .body = "{}"});
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> dir;
    std::string error;
  };
  test::write_file(home_.path() / "a-file", "x");
  const std::vector<Case> cases = {
      {"no data folder", []() -> Result<fs::path> { return fail("no home folder"); }, "APP_DATA_ERR: no home folder"},
      {"a data folder that is a file", [this]() -> Result<fs::path> { return home_.path() / "a-file"; },
       "SENTINEL_ERR: Not a directory"},
      {"a data folder that does not exist", [this]() -> Result<fs::path> { return home_.path() / "gone"; },
       "SENTINEL_ERR: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(backend.url());
    req.app_data_dir = c.dir;
    auto r = system_commands::erase_all_data(pool_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(pool_.is_closed());
    EXPECT_TRUE(pool_.query_value("SELECT 1"));
    EXPECT_EQ(backend.count("/api/system/erase-local-data"), 0u);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

// Each take is held, so the finalisation reaches as many distinct connections as the pool may open.
TEST(EraseFinalise, RunsOnThePoolsMaximumOfDistinctConnections) {
  test::TempDir dir;
  struct Seen {
    std::mutex mu;
    std::set<sqlite3*> connections;
    int calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  db::PoolOptions o;
  o.path = (dir.path() / "zembra.db").string();
  o.after_connect = [seen](db::Connection& c) -> Result<void> {
    sqlite3_create_function(
        c.handle(), "crsql_finalize", 0, SQLITE_UTF8, seen.get(),
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          auto* s = static_cast<Seen*>(sqlite3_user_data(ctx));
          std::lock_guard lock(s->mu);
          s->connections.insert(sqlite3_context_db_handle(ctx));
          ++s->calls;
          sqlite3_result_null(ctx);
        },
        nullptr, nullptr);
    return {};
  };
  auto pool = db::DbPool::open(o);
  ASSERT_TRUE(pool);
  system_commands::EraseRequest req;
  req.app_data_dir = [&]() -> Result<fs::path> { return dir.path(); };
  req.backend_erase_url = std::string(test::kClosedLoopbackUrl) + "/api/system/erase-local-data";
  ASSERT_TRUE(system_commands::erase_all_data(*pool, req));
  // Five by the erase on the five connections it held together, five more by each connection's own close.
  EXPECT_EQ(seen->calls, 10);
  EXPECT_EQ(seen->connections.size(), 5u);
  EXPECT_TRUE(pool->is_closed());
}

TEST_F(Erase, ResetNodeForgetsTheSessionAndTheDatabaseButNotItsSnapshot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the data folder before the reset
    bool db_as_folder = false;       // zembra.db a folder with content: its deletion fails
    std::string error;               // "" for success
  };
  const std::vector<Case> cases = {
      {"no database file", {}, false, ""},
      {"database with its companions", {"zembra.db", "zembra.db-wal", "zembra.db-shm", "zembra.db.bak"}, false, ""},
      {"a database that cannot be deleted", {"zembra.db.bak"}, true, "Directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    db::DbPool pool = open();
    for (const auto& f : c.files) test::write_file(dir.path() / f, "x");
    if (c.db_as_folder) test::write_file(dir.path() / "zembra.db" / "inside", "x");
    auto store = platform::credential_store();
    ASSERT_TRUE(store->set(secure_store::kService, secure_store::kAccessTokenEntry, "a"));
    ASSERT_TRUE(store->set(secure_store::kService, secure_store::kRefreshTokenEntry, "r"));

    auto r = system_commands::reset_node(pool, [&]() -> Result<fs::path> { return dir.path(); });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_FALSE(store->get(secure_store::kService, secure_store::kAccessTokenEntry));
    EXPECT_FALSE(store->get(secure_store::kService, secure_store::kRefreshTokenEntry));
    const bool had_file = !c.files.empty() && c.files[0] == "zembra.db";
    if (had_file) {
      for (const char* gone : {"zembra.db", "zembra.db-wal", "zembra.db-shm"}) EXPECT_FALSE(fs::exists(dir.path() / gone));
      EXPECT_TRUE(fs::exists(dir.path() / "zembra.db.bak"));
      // Database work answers the closed pool's error until the next start.
      EXPECT_TRUE(pool.is_closed());
      EXPECT_FALSE(pool.query_value("SELECT 1"));
    } else if (c.files.empty()) {
      EXPECT_FALSE(pool.is_closed());
    }
    pool.close();
  }
  auto no_folder = system_commands::reset_node(pool_, []() -> Result<fs::path> { return fail("no home folder"); });
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "no home folder");
}

}  // namespace
}  // namespace zembra
