#pragma once
// A real migrated database for the connector tests, with helpers that set rows by SQL (times included:
// no test sleeps) and a second pool on the same file whose statements can be made to fail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "connectors/registry.h"
#include "db/db_fixture.h"

namespace zembra::test {

class ConnectorDb : public DbTest {
 public:  // the table cases of the tests get the fixture
  void SetUp() override {
    pool = open();
    ASSERT_TRUE(pool.valid());
  }

  // A connector row made through the registry, then columns set directly.
  void add(const std::string& id, const std::string& type = "nas_smb") {
    ASSERT_TRUE(connectors::create_connector(pool, id, type, "Share " + id, std::nullopt, "//nas/docs"));
  }
  void set(const std::string& id, const std::string& assignments) {
    // Test-only SQL: the assignments are fixed texts of the tests.
    auto r = pool.execute("UPDATE connectors SET " + assignments + " WHERE id = ?1", {id});
    ASSERT_TRUE(r) << r.error().message;
  }
  void sql(const std::string& text) {
    auto r = pool.execute(text);
    ASSERT_TRUE(r) << r.error().message;
  }
  records::Connector row(const std::string& id) {
    auto c = connectors::get_connector(pool, id);
    EXPECT_TRUE(c && *c) << id;
    return c && *c ? **c : records::Connector{};
  }
  std::string text(const std::string& query, db::Params params = {}) {
    auto v = pool.query_value(query, params);
    return v && *v ? (*v)->as_text() : "<none>";
  }

  // A pool on the same file whose SELECT statements on `connectors` fail once `fail_select_at` counts
  // down to them: 1 fails the next SELECT prepared, 2 the one after, 0 none.
  db::DbPool faulty_pool() {
    db::PoolOptions o;
    o.path = db_path().string();
    o.key = db::read_vault_key();
    o.after_connect = [this](db::Connection& c) -> Result<void> {
      sqlite3_set_authorizer(c.handle(), &ConnectorDb::authorize, this);
      return {};
    };
    auto p = db::DbPool::open(std::move(o));
    EXPECT_TRUE(p);
    return p ? *p : db::DbPool{};
  }
  std::atomic<int> fail_select_at{0};

  db::DbPool pool;

 private:
  // Counts the SELECT statements that read `connectors` (not the pool's "SELECT 1" check of a connection).
  static int authorize(void* self, int action, const char* a1, const char*, const char*, const char*) {
    auto* me = static_cast<ConnectorDb*>(self);
    if (action == SQLITE_SELECT) {
      me->armed_ = true;
      return SQLITE_OK;
    }
    if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) me->armed_ = false;
    if (action != SQLITE_READ || !me->armed_ || a1 == nullptr || std::string_view(a1) != "connectors") return SQLITE_OK;
    me->armed_ = false;
    const int n = me->fail_select_at.load();
    if (n <= 0) return SQLITE_OK;
    me->fail_select_at.store(n - 1);
    return n == 1 ? SQLITE_DENY : SQLITE_OK;
  }
  std::atomic<bool> armed_{false};
};

}  // namespace zembra::test
