// The pool's acquire rules on a real encrypted file: the limit, the time-out, first come first served,
// closing, and the replication finaliser.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "db/database.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  db::DbPool make(std::chrono::milliseconds timeout = 30s) {
    auto p = db::DbPool::open({.path = (dir_.path() / "p.db").string(),
                               .key = std::string(64, 'a'),
                               .acquire_timeout = timeout});
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return *p;
  }
  test::TempDir dir_;
};

TEST_F(PoolTest, ConnectionsCarryTheSettings) {
  db::DbPool pool = make();
  EXPECT_EQ(pool.size(), 1u);  // the first connection is opened at once and kept idle
  EXPECT_EQ(pool.idle(), 1u);
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ((*(*c)->query_value("PRAGMA journal_mode"))->as_text(), "wal");
  EXPECT_EQ((*(*c)->query_value("PRAGMA foreign_keys"))->as_int(), 1);
  EXPECT_EQ((*(*c)->query_value("PRAGMA busy_timeout"))->as_int(), 5000);
}

TEST_F(PoolTest, AtMostFiveAndAnAcquireTimesOut) {
  db::DbPool pool = make(150ms);
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.size(), 5u);
  auto sixth = pool.acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "pool timed out while waiting for an open connection");
  held.pop_back();
  EXPECT_TRUE(pool.acquire());
  EXPECT_EQ(pool.size(), 5u);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  db::DbPool pool = make();
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool.acquire()));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<db::PooledConnection> got;  // waiters keep what they get, so one free connection serves one waiter
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(mu);
      order.push_back(i);
      got.push_back(std::move(*c));
      cv.notify_all();
    });
    // Waiter i must be queued before waiter i+1 starts.
    const auto queued = static_cast<std::size_t>(i + 1);
    EXPECT_TRUE(test::eventually([&] { return pool.waiting() == queued; }, 30s, 1ms)) << pool.waiting();
  }
  for (std::size_t k = 1; k <= 3; ++k) {
    held.pop_back();  // one connection comes back
    std::unique_lock lock(mu);
    const bool served = cv.wait_for(lock, 10s, [&] { return order.size() == k; });
    EXPECT_TRUE(served) << "waiter " << k << " was not served";
    if (!served) break;
  }
  // No fatal assertion before this point: the threads must be joined, and a waiter still queued needs a
  // connection back to end.
  held.clear();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  got.clear();
}

TEST_F(PoolTest, CloseWaitsForLentConnectionsAndRefusesNewOnes) {
  db::DbPool pool = make();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  std::atomic<bool> closed{false};
  auto closing = std::async(std::launch::async, [&] {
    pool.close();
    closed = true;
  });
  // close() marks the pool closed at once, then waits for the lent connection to come back. No fatal
  // assertion before that connection is returned: the pending close() would never end.
  for (int i = 0; i < 10'000 && !pool.is_closed(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pool.is_closed());
  EXPECT_FALSE(closed);
  {
    auto refused = pool.acquire();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message, "attempted to acquire a connection on a closed pool");
    }
  }
  { auto gone = std::move(*c); }
  closing.get();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, WrongKeyFailsTheFirstConnection) {
  { make().close(); }
  auto p = db::DbPool::open({.path = (dir_.path() / "p.db").string(), .key = std::string(64, 'b')});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "file is not a database");
}

// The key is derived from the passphrase once per pool and file, and the later connections are given the
// derived key: each of them reads and writes the same database that a connection keyed with the passphrase
// alone sees, whether the file was new when the pool opened or already there.
TEST_F(PoolTest, EveryConnectionOpensTheSameDatabaseAsThePassphrase) {
  const auto path = (dir_.path() / "p.db").string();
  const std::string passphrase(64, 'a');
  auto passphrase_sees = [&] {
    auto c = db::Connection::open(path);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->exec(db::connection_settings_sql(passphrase)));
    auto n = c->query_value("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(n) << (n ? "" : n.error().message);
    return n && *n ? (**n).as_int() : -1;
  };
  for (const char* when : {"a new file", "the file as it was left"}) {
    SCOPED_TRACE(when);
    db::DbPool pool = make();
    ASSERT_TRUE(pool.execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)"));
    std::vector<db::PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
      auto c = pool.acquire();
      ASSERT_TRUE(c) << c.error().message;
      ASSERT_TRUE((*c)->execute("INSERT INTO t (x) VALUES (?1)", {std::int64_t{i}}));
      held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool.size(), 5u);
    for (auto& c : held) EXPECT_EQ((*c->query_value("SELECT COUNT(*) FROM t"))->as_int(), passphrase_sees());
    held.clear();
    pool.close();
  }
  EXPECT_EQ(passphrase_sees(), 10);
}

TEST_F(PoolTest, FinalizeAndCloseEndsWithAClosedPool) {
  db::DbPool pool = make();
  {
    auto a = pool.acquire(), b = pool.acquire();  // two connections now
  }
  ASSERT_EQ(pool.size(), 2u);
  db::finalize_and_close(pool);  // crsql_finalize is unknown without the extension: ignored
  EXPECT_TRUE(pool.is_closed());
  EXPECT_EQ(pool.size(), 0u);
}

// query_value_now runs at once or not at all: with a connection idle and no lock in the way it answers
// (errors included) and gives the connection back with its busy timeout; with nothing idle, or a lock it
// would wait for, it answers nullopt at once instead of waiting or opening a connection.
TEST_F(PoolTest, QueryValueNowNeverWaits) {
  db::DbPool pool = make();
  ASSERT_TRUE(pool.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(pool.execute("INSERT INTO t VALUES (7)"));
  auto now = pool.query_value_now("SELECT x FROM t WHERE x = ?1", {7});
  ASSERT_TRUE(now && *now && **now);
  EXPECT_EQ((***now).as_int(), 7);
  auto bad = pool.query_value_now("SELECT x FROM nowhere");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ((*pool.query_value("PRAGMA busy_timeout"))->as_int(), 5000);

  {
    auto lent = pool.acquire();
    EXPECT_FALSE(pool.query_value_now("SELECT x FROM t"));
    EXPECT_EQ(pool.size(), 1u);  // none opened for it
  }

  {
    // A write transaction of another pool: reads go on (WAL), a statement that must write gives up at once.
    db::DbPool other = make();
    auto writer = other.acquire();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (8)"));
    auto read = pool.query_value_now("SELECT count(*) FROM t");
    ASSERT_TRUE(read && *read && **read);
    EXPECT_EQ((***read).as_int(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.query_value_now("INSERT INTO t VALUES (9) RETURNING x"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // not the 5 s busy timeout
    EXPECT_EQ(pool.idle(), 1u);
    ASSERT_TRUE((*writer)->exec("COMMIT"));
  }
  EXPECT_EQ((*pool.query_value("PRAGMA busy_timeout"))->as_int(), 5000);
  auto after = pool.query_value_now("SELECT count(*) FROM t");
  ASSERT_TRUE(after && *after && **after);
  EXPECT_EQ((***after).as_int(), 2);
}

TEST_F(PoolTest, StatementsBindNumberedParametersOfEveryKind) {
  db::DbPool pool = make();
  ASSERT_TRUE(pool.execute("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)"));
  ASSERT_TRUE(pool.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)",
                           {std::int64_t{1} << 40, 2.5, "it's \"quoted\"; DROP TABLE v;", db::Blob{0, 1, 255}, nullptr}));
  auto row = pool.query_row("SELECT i, r, t, b, n FROM v");
  ASSERT_TRUE(row && *row);
  const auto& r = **row;
  EXPECT_EQ(r[0].as_int(), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(r[1].as_real(), 2.5);
  EXPECT_EQ(r[2].as_text(), "it's \"quoted\"; DROP TABLE v;");
  EXPECT_EQ(r[3].as_blob(), (db::Blob{0, 1, 255}));
  EXPECT_TRUE(r[4].is_null());
  auto bad = pool.execute("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");
}

TEST_F(PoolTest, TransactionRollsBackUnlessCommitted) {
  db::DbPool pool = make();
  auto c = pool.acquire();
  ASSERT_TRUE((*c)->exec("CREATE TABLE t (x)"));
  {
    auto tx = db::Transaction::begin(**c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*c)->execute("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  {
    auto tx = db::Transaction::begin(**c, true);
    ASSERT_TRUE((*c)->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto rows = (*c)->query("SELECT x FROM t");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].as_int(), 2);
}

}  // namespace
}  // namespace zembra
