// The stable node and organisation ids on a real encrypted database, through peer sync and the vault.
#include "node/node_identity.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "db/database.h"
#include "platform/credential_store.h"
#include "support/test_env.h"
#include "util/org_key.h"
#include "vault/node_id.h"

namespace {

struct Db {
  zembra::test::TempHome home;
  zembra::db::DbPool pool;
  Db() : pool(open()) {}
  static zembra::db::DbPool open() {
    zembra::platform::set_credential_store(zembra::platform::make_in_memory_credential_store());
    auto p = zembra::db::init_db(zembra::db::AppFolders::from_environment());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return *p;
  }
  std::string stored(const char* key) {
    auto v = pool.query_value("SELECT value FROM config WHERE key = ?1", {std::string(key)});
    return v && *v ? (*v)->as_text() : "<none>";
  }
};

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(NodeIdentity, CreatedOnceAndReadBackAfterwards) {
  Db db;
  const std::string id = zembra::peer_sync::get_or_create_node_id(db.pool);
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_EQ(db.stored("node_id"), id);
  EXPECT_EQ(zembra::peer_sync::get_or_create_node_id(db.pool), id);

  // The organisation id: 128 random bits in the same groups (no version bits), meeting the id rule.
  const std::string org = zembra::peer_sync::get_or_create_org_id(db.pool);
  EXPECT_TRUE(std::regex_match(org, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))) << org;
  EXPECT_TRUE(zembra::util::org_key::check_org_id(org));
  EXPECT_EQ(zembra::peer_sync::org_id_problem(org), std::nullopt);
  EXPECT_NE(org, id);
  EXPECT_EQ(zembra::peer_sync::get_or_create_org_id(db.pool), org);
}

TEST(NodeIdentity, ExistingValueIsNeverOverwrittenAndAnEmptyOneIsReplaced) {
  Db db;
  ASSERT_TRUE(db.pool.execute("INSERT INTO config (key, value) VALUES ('org_id', 'org-from-admin')"));
  EXPECT_EQ(zembra::peer_sync::get_or_create_org_id(db.pool), "org-from-admin");

  ASSERT_TRUE(db.pool.execute("INSERT INTO config (key, value) VALUES ('node_id', '')"));
  const std::string id = zembra::peer_sync::get_or_create_node_id(db.pool);
  EXPECT_TRUE(std::regex_match(id, kUuid));
  EXPECT_EQ(db.stored("node_id"), id);
  EXPECT_EQ(zembra::peer_sync::get_or_create_node_id(db.pool), id);
}

TEST(NodeIdentity, TwoFirstCallsAtOnceBothReturnTheStoredId) {
  for (int round = 0; round < 5; ++round) {
    Db db;
    std::latch start(2);
    std::string ids[2];
    std::thread a([&] {
      start.arrive_and_wait();
      ids[0] = zembra::vault::get_or_create_node_id(db.pool).value_or("<error>");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      ids[1] = zembra::peer_sync::get_or_create_node_id(db.pool);
    });
    a.join();
    b.join();
    EXPECT_TRUE(std::regex_match(ids[0], kUuid)) << ids[0];
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(db.stored("node_id"), ids[0]);
  }
}

TEST(NodeIdentity, TheVaultsEntryReportsTheDatabasesMessage) {
  Db db;
  ASSERT_TRUE(db.pool.execute("INSERT INTO config (key, value) VALUES ('node_id', 'set-by-someone')"));
  EXPECT_EQ(zembra::vault::get_or_create_node_id(db.pool).value_or("<error>"), "set-by-someone");

  ASSERT_TRUE(db.pool.execute("ALTER TABLE config RENAME TO config_elsewhere"));
  auto r = zembra::vault::get_or_create_node_id(db.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: config");
  // Peer sync's own entry never fails: it covers the failure with an id for this call.
  EXPECT_TRUE(std::regex_match(zembra::peer_sync::get_or_create_node_id(db.pool), kUuid));
}

// The node id is bound to its installation: recorded at the first start (and at the first start of a
// database from before), kept there, carried on by the program's own restore elsewhere, renewed for a copy
// that finds itself elsewhere, whose earlier documents keep their id.
TEST(NodeIdentity, ACopyOnAnotherInstallationTakesANewIdAndKeepsTheOldDocuments) {
  using zembra::peer_sync::bind_node_to_installation;
  using zembra::peer_sync::installation_digest;
  const std::string here = installation_digest("machine-1", "/home/a/.local/share/com.zembra.desktop");
  const std::string copied = installation_digest("machine-1", "/home/b/.local/share/com.zembra.desktop");
  const std::string other_machine = installation_digest("machine-2", "/home/a/.local/share/com.zembra.desktop");
  EXPECT_NE(here, copied);
  EXPECT_NE(here, other_machine);
  EXPECT_EQ(here.size(), 64u);
  EXPECT_EQ(here.find("machine-1"), std::string::npos);

  struct Case {
    const char* name;
    bool stored_before;          // a database that had a node id before the binding was recorded
    std::string recorded;        // the installation recorded before (empty: none)
    std::string now;
    bool restored;
    bool renewed;
  } cases[] = {
      {"first start", false, "", here, false, false},
      {"a database from before the rule", true, "", here, false, false},
      {"the same installation", true, here, here, false, false},
      {"the data folder copied elsewhere", true, here, copied, false, true},
      {"the disk moved to another machine", true, here, other_machine, false, true},
      {"the program's own restore on a new computer", true, here, other_machine, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    std::string before;
    if (c.stored_before) {
      before = zembra::peer_sync::get_or_create_node_id(db.pool);
      ASSERT_TRUE(db.pool.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) "
                                  "VALUES ('/a/x.txt', 'x.txt', 'h', ?1)",
                                  {before}));
    }
    if (!c.recorded.empty())
      ASSERT_TRUE(db.pool.execute("INSERT INTO config (key, value) VALUES ('node_installation', ?1)", {c.recorded}));
    auto id = bind_node_to_installation(db.pool, c.now, c.restored);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, kUuid)) << *id;
    EXPECT_EQ(db.stored("node_id"), *id);
    EXPECT_EQ(db.stored("node_installation"), c.now);
    if (c.stored_before) EXPECT_EQ(*id != before, c.renewed);
    EXPECT_EQ(zembra::peer_sync::get_or_create_node_id(db.pool), *id);
    // Bound now: the next start on the same installation keeps the id.
    EXPECT_EQ(*bind_node_to_installation(db.pool, c.now, false), *id);
    if (c.stored_before)
      EXPECT_EQ((*db.pool.query_value("SELECT indexed_by_node_id FROM documents"))->as_text(), before)
          << "the old id's documents stay as they are";
  }
}
