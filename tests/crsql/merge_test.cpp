// The replication extension between two replicas: marking, the clock, the change table and its merge rules.
#include <gmock/gmock.h>

#include <functional>

#include "crsql/replica.h"
#include "db/migrations.h"
#include "platform/log.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using test::Replica;
using ::testing::HasSubstr;

constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

class CrsqlTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Replica a = Replica::open(dir.path() / "a.db");
  Replica b = Replica::open(dir.path() / "b.db");

  // Everything `from` has, applied to `to`; returns the failed rows' errors.
  std::vector<std::string> send(Replica& from, Replica& to) { return to.apply(from.changes_since(0)); }

  std::string text(Replica& r, const std::string& sql) {
    auto v = r.pool.query_value(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v && *v ? (*v)->as_text() : "<none>";
  }
  std::int64_t count(Replica& r, const std::string& table) {
    return (*r.pool.query_value("SELECT COUNT(*) FROM " + table))->as_int();
  }
  // One change row of `r` for `table`.`cid`, as it would travel.
  db::Row change_of(Replica& r, const std::string& table, const std::string& cid) {
    for (auto& row : r.changes_since(0))
      if (row[0].as_text() == table && row[2].as_text() == cid) return row;
    ADD_FAILURE() << "no change " << table << "." << cid;
    return db::Row(9);
  }
  std::string apply_one(Replica& r, db::Row row) {
    auto e = r.apply({row});
    return e.empty() ? "" : e[0];
  }
  // Applies the rows one by one; per row what became of it (crsql::kMerged or kParked), or -1 on a failure.
  std::vector<std::int64_t> outcomes(Replica& r, const std::vector<db::Row>& rows) {
    std::vector<std::int64_t> out;
    auto conn = *r.pool.acquire();
    for (const auto& row : rows) {
      auto done = conn->execute(test::kApplySql, {row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8]});
      out.push_back(done ? conn->last_insert_rowid() : -1);
    }
    return out;
  }
};

// --------------------------------------------------------------------------------------------- marking

TEST_F(CrsqlTest, MarkingIsOnceAndNamesWhatItRefuses) {
  const std::int64_t before = a.version();
  a.must("SELECT crsql_as_crr('docs')");  // a second call changes nothing
  EXPECT_EQ(a.version(), before);
  EXPECT_EQ((*a.pool.query_value("SELECT COUNT(*) FROM crsql_marked"))->as_int(), 4);

  struct Case {
    const char* setup;
    const char* table;
    const char* error;
  };
  const Case cases[] = {
      {"", "contacts", "no such table: contacts"},
      {"CREATE TABLE loose (id INTEGER PRIMARY KEY, v TEXT)", "loose",
       "crsql_as_crr: table loose is keyed by a local integer and has no UNIQUE constraint"},
      {"CREATE TABLE wr (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID", "wr", "WITHOUT ROWID"},
      {"", "crsql_marked", "cannot be replicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    if (*c.setup) a.must(c.setup);
    auto r = a.pool.execute(std::string("SELECT crsql_as_crr('") + c.table + "')");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
}

TEST_F(CrsqlTest, RowsPresentBeforeTheMarkingGoOutAtOneNewVersion) {
  auto c = Replica::open(dir.path() / "c.db", false);
  c.must("CREATE TABLE tags (name TEXT PRIMARY KEY, color TEXT, weight REAL)");
  c.must("INSERT INTO tags VALUES ('x', 'red', 1.5), ('y', NULL, NULL)");
  c.must("SELECT crsql_as_crr('tags')");
  EXPECT_EQ(c.version(), 1);
  auto rows = c.changes_since(0);
  ASSERT_EQ(rows.size(), 6u);  // per row the sentinel and two columns
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][5].as_int(), 1);
    EXPECT_EQ(rows[i][8].as_int(), static_cast<std::int64_t>(i));
  }
  EXPECT_TRUE(send(c, b).empty());
  EXPECT_EQ(text(b, "SELECT color || weight FROM tags WHERE name = 'x'"), "red1.5");
}

// ------------------------------------------------------------------------------------------- the clock

TEST_F(CrsqlTest, SiteIdIsMadeOnceAndKept) {
  auto id = *a.pool.query_value("SELECT crsql_site_id()");
  ASSERT_TRUE(id && id->is_blob());
  EXPECT_EQ(id->as_blob().size(), 16u);
  {
    auto c1 = a.pool.acquire(), c2 = a.pool.acquire();  // a second connection reads the same
    EXPECT_EQ((*(*c2)->query_value("SELECT crsql_site_id()"))->as_blob(), id->as_blob());
  }
  a.pool.close();
  auto again = Replica::open(dir.path() / "a.db", false);
  EXPECT_EQ((*again.pool.query_value("SELECT crsql_site_id()"))->as_blob(), id->as_blob());
  EXPECT_NE((*b.pool.query_value("SELECT crsql_site_id()"))->as_blob(), id->as_blob());
}

TEST_F(CrsqlTest, OneTransactionIsOneVersionAndSeqOrdersItsChanges) {
  const std::int64_t v0 = a.version();
  {
    auto c = a.pool.acquire();
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO files (hash, name) VALUES ('h', 'n');"
                           "INSERT INTO parts (file_id, idx, content) VALUES (last_insert_rowid(), 0, 'c');"
                           "UPDATE files SET name = 'm'; COMMIT;"));
  }
  EXPECT_EQ(a.version(), v0 + 1);
  auto rows = a.changes_since(v0);
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][5].as_int(), v0 + 1);
    if (i > 0) EXPECT_LT(rows[i - 1][8].as_int(), rows[i][8].as_int());
  }
  EXPECT_EQ(rows.front()[0].as_text(), "files");  // the parent's creation precedes its child
  EXPECT_EQ(rows.front()[2].as_text(), "-1");
  // A change on another connection of the pool takes the next version of the same clock.
  {
    auto c1 = a.pool.acquire(), c2 = a.pool.acquire();
    ASSERT_TRUE((*c2)->exec("UPDATE files SET name = 'z'"));
  }
  EXPECT_EQ(a.version(), v0 + 2);
  // A rolled-back transaction leaves the clock where it was; a statement touching no marked table too.
  {
    auto c = a.pool.acquire();
    ASSERT_TRUE((*c)->exec("BEGIN; UPDATE files SET name = 'q'; ROLLBACK; CREATE TABLE plain (x); INSERT INTO plain VALUES (1)"));
  }
  EXPECT_EQ(a.version(), v0 + 2);
  EXPECT_EQ(a.changes_since(v0 + 2).size(), 0u);
}

// The clock is read from the clocks themselves, so an edit that drops the only clock of the newest version
// (a row's columns go with the row) must still take a version above it: a peer whose mark is that version
// would never be offered the edit.
TEST_F(CrsqlTest, AnEditDroppingTheNewestClocksStillTakesTheNextVersion) {
  struct Case {
    const char* name;
    const char* edit;
    const char* expect;  // the changes after version 2
  };
  const Case cases[] = {
      {"a changed identity", "UPDATE docs SET external_id = 'e2' WHERE external_id = 'e'", "-1:2,-1:1,title:1,size:1"},
      {"a deletion", "DELETE FROM docs WHERE external_id = 'e'", "-1:2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replica r = Replica::open(dir.path() / ("newest" + std::to_string(++n) + ".db"));
    r.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e', 't', 1)");
    r.must("UPDATE docs SET size = 2");  // version 2: the row's size clock only
    ASSERT_EQ(r.version(), 2);
    r.must(c.edit);
    EXPECT_EQ(r.version(), 3);
    std::string got;
    for (const auto& row : r.changes_since(2))
      got += (got.empty() ? "" : ",") + row[2].as_text() + ":" + std::to_string(row[7].as_int());
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(CrsqlTest, MergedChangesGetALocalVersionAndTheClockPassesTheirs) {
  for (int i = 0; i < 5; ++i) a.must("INSERT INTO tags (name) VALUES (?1)", {std::string(1, static_cast<char>('a' + i))});
  ASSERT_EQ(a.version(), 5);
  b.must("INSERT INTO tags (name, color) VALUES ('own', 'x')");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(b.version(), 5);  // the transaction's version 2, then passed to the highest merged
  auto rows = b.changes_since(1);
  ASSERT_EQ(rows.size(), 5u * 3);
  for (auto& r : rows) EXPECT_EQ(r[5].as_int(), 2);
  // They keep a's site id, so c learns them from b as a's changes.
  const auto site_a = (*a.pool.query_value("SELECT crsql_site_id()"))->as_blob();
  EXPECT_EQ(rows[0][6].as_blob(), site_a);
  b.must("UPDATE tags SET color = 'y' WHERE name = 'own'");
  EXPECT_EQ(b.version(), 6);
  // Nothing new is echoed back: a second delivery is all losing changes, and losers take no version.
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(b.version(), 6);
  EXPECT_TRUE(send(b, a).empty());
  const std::int64_t va = a.version();
  EXPECT_TRUE(send(b, a).empty());
  EXPECT_EQ(a.version(), va);
}

// A merge rolled back (here by ROLLBACK TO, as the listener does for a failed row) takes back the site
// number and the clock it wrote; what comes after in the same transaction must not rely on them.
TEST_F(CrsqlTest, ARolledBackMergeLeavesNoSiteNumberOrClockBehind) {
  Replica c = Replica::open(dir.path() / "c.db");
  for (int i = 0; i < 4; ++i) a.must("INSERT INTO tags (name) VALUES (?1)", {"a" + std::to_string(i)});
  c.must("INSERT INTO tags (name, color) VALUES ('c0', 'red')");
  const auto rows_a = a.changes_since(0), rows_c = c.changes_since(0);
  const auto site_a = (*a.pool.query_value("SELECT crsql_site_id()"))->as_blob();
  const auto site_c = (*c.pool.query_value("SELECT crsql_site_id()"))->as_blob();
  ASSERT_EQ(rows_a.back()[5].as_int(), 4);
  {
    auto conn = *b.pool.acquire();
    ASSERT_TRUE(conn->exec("BEGIN"));
    auto apply = [&](const db::Row& r) {
      auto done = conn->execute(test::kApplySql, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]});
      ASSERT_TRUE(done) << done.error().message;
    };
    ASSERT_TRUE(conn->exec("SAVEPOINT first"));
    for (const auto& r : rows_c) apply(r);
    apply(rows_a.back());  // raises the clock to a's version 4
    ASSERT_TRUE(conn->exec("ROLLBACK TO first; RELEASE first"));
    // c's site number is free again and goes to a; the clock must be raised again.
    for (const auto& r : rows_a) apply(r);
    for (const auto& r : rows_c) apply(r);
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
  EXPECT_GE(b.version(), 4);
  std::size_t from_a = 0, from_c = 0;
  for (const auto& r : b.changes_since(0)) {
    const bool of_c = r[1].as_blob() == rows_c[0][1].as_blob();
    EXPECT_EQ(r[6].as_blob(), of_c ? site_c : site_a);
    ++(of_c ? from_c : from_a);
  }
  EXPECT_EQ(from_a, rows_a.size());
  EXPECT_EQ(from_c, rows_c.size());
}

TEST_F(CrsqlTest, FinalizeTwiceAndLaterStatementsStayHarmless) {
  auto c = a.pool.acquire();
  ASSERT_TRUE((*c)->exec("SELECT crsql_finalize()"));
  ASSERT_TRUE((*c)->exec("SELECT crsql_finalize()"));
  ASSERT_TRUE((*c)->exec("INSERT INTO tags (name) VALUES ('after')"));
  EXPECT_EQ((*(*c)->query("SELECT * FROM crsql_changes WHERE db_version > 0")).size(), 3u);
}

// ------------------------------------------------------------------------------------------ the merge

TEST_F(CrsqlTest, ValuesKeepTheirType) {
  a.must("INSERT INTO tags (name, color, weight) VALUES ('t', x'00ff', 2.0)");
  a.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e', '', 7)");
  ASSERT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT typeof(color) || typeof(weight) || quote(color) FROM tags"), "blobrealX'00FF'");
  EXPECT_EQ(text(b, "SELECT typeof(size) || typeof(title) FROM docs"), "integertext");
  // Values kept past the feed's cursor (by aggregates), after the connection's caches were freed too.
  const auto site_a = (*a.pool.query_value("SELECT crsql_site_id()"))->as_blob();
  auto conn = *b.pool.acquire();
  auto kept = conn->query_row(
      "SELECT group_concat(DISTINCT \"table\"), max(\"cid\"), max(\"site_id\"), max(x) FROM "
      "(SELECT *, crsql_finalize() AS x FROM crsql_changes WHERE db_version > 0 ORDER BY db_version)");
  ASSERT_TRUE(kept && *kept) << (kept ? "no row" : kept.error().message);
  EXPECT_EQ((**kept)[0].as_text(), "tags,docs");
  EXPECT_EQ((**kept)[1].as_text(), "weight");
  EXPECT_EQ((**kept)[2].as_blob(), site_a);
}

// Each case: both replicas start from the same row, then edit; after both directions they agree on `expect`.
TEST_F(CrsqlTest, ConcurrentEditsConvergeByTheRules) {
  struct Case {
    const char* name;
    const char* on_a;
    const char* on_b;
    const char* expect;  // tags row 'r' as color/weight, or "gone"
  };
  const Case cases[] = {
      {"higher col_version wins", "UPDATE tags SET color = 'a1' WHERE name = 'r'; UPDATE tags SET color = 'a2' WHERE name = 'r'",
       "UPDATE tags SET color = 'zz' WHERE name = 'r'", "a2/1.0"},
      {"same col_version: greater value wins", "UPDATE tags SET color = 'b' WHERE name = 'r'",
       "UPDATE tags SET color = 'c' WHERE name = 'r'", "c/1.0"},
      {"numbers below text", "UPDATE tags SET color = 5 WHERE name = 'r'", "UPDATE tags SET color = 'a' WHERE name = 'r'",
       "a/1.0"},
      {"disjoint columns both survive", "UPDATE tags SET color = 'x' WHERE name = 'r'",
       "UPDATE tags SET weight = 9.5 WHERE name = 'r'", "x/9.5"},
      {"delete beats a concurrent update", "DELETE FROM tags WHERE name = 'r'",
       "UPDATE tags SET color = 'late' WHERE name = 'r'", "gone"},
      {"a re-created row beats the other's delete", "DELETE FROM tags WHERE name = 'r'; INSERT INTO tags VALUES ('r', 'back', 2.0)",
       "DELETE FROM tags WHERE name = 'r'", "back/2.0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replica x = Replica::open(dir.path() / ("x" + std::to_string(n) + ".db"));
    Replica y = Replica::open(dir.path() / ("y" + std::to_string(n++) + ".db"));
    x.must("INSERT INTO tags VALUES ('r', 'base', 1.0)");
    ASSERT_TRUE(send(x, y).empty());
    { auto k = x.pool.acquire(); ASSERT_TRUE((*k)->exec(c.on_a)); }
    { auto k = y.pool.acquire(); ASSERT_TRUE((*k)->exec(c.on_b)); }
    EXPECT_TRUE(send(x, y).empty());
    EXPECT_TRUE(send(y, x).empty());
    for (Replica* r : {&x, &y}) {
      auto v = r->pool.query_value("SELECT color || '/' || printf('%.1f', weight) FROM tags WHERE name = 'r'");
      EXPECT_EQ(*v ? (*v)->as_text() : "gone", c.expect);
    }
  }
}

TEST_F(CrsqlTest, EqualValuesTieOnTheSiteAndTheLoserWritesNothing) {
  a.must("INSERT INTO tags VALUES ('r', 'same', NULL)");
  b.must("INSERT INTO tags VALUES ('r', 'same', NULL)");
  const auto va = a.version(), vb = b.version();
  send(a, b);
  send(b, a);
  // Exactly one side took the other's clock (the greater site id), with a new version; values unchanged.
  EXPECT_EQ((a.version() > va) + (b.version() > vb), 1);
  EXPECT_EQ(text(a, "SELECT color FROM tags"), "same");
  EXPECT_EQ(text(b, "SELECT color FROM tags"), "same");
  EXPECT_EQ(change_of(a, "tags", "color")[6].as_blob(), change_of(b, "tags", "color")[6].as_blob());
}

TEST_F(CrsqlTest, ARowCreatedByOneColumnTakesDefaultsAndEmptyValuesUntilItsOwnChangesCome) {
  a.must("INSERT INTO files (hash, name, deleted, model) VALUES ('h', 'real name', TRUE, 'm9')");
  EXPECT_EQ(apply_one(b, change_of(a, "files", "deleted")), "");
  // name is NOT NULL without a default: the empty text; model has a default.
  EXPECT_EQ(text(b, "SELECT quote(name) || '/' || deleted || '/' || model FROM files WHERE hash = 'h'"), "''/1/m1");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT name || '/' || deleted || '/' || model FROM files WHERE hash = 'h'"), "real name/1/m9");
}

TEST_F(CrsqlTest, TheSameIdentityOnTwoDevicesIsOneRow) {
  a.must("INSERT INTO files (hash, name) VALUES ('same', 'from a')");
  b.must("INSERT INTO files (hash, name) VALUES ('other', 'b only')");
  b.must("INSERT INTO files (hash, name) VALUES ('same', 'from b')");
  a.must("INSERT INTO parts (file_id, idx, content) SELECT id, 0, 'pa' FROM files WHERE hash = 'same'");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_TRUE(send(b, a).empty());
  for (Replica* r : {&a, &b}) {
    EXPECT_EQ(count(*r, "files"), 2);
    EXPECT_EQ(text(*r, "SELECT f.hash || ':' || p.content FROM parts p JOIN files f ON f.id = p.file_id"), "same:pa");
  }
  // Local ids differ and never travel: the child points at each device's own id of the parent.
  EXPECT_NE(text(a, "SELECT id FROM files WHERE hash = 'same'"), text(b, "SELECT id FROM files WHERE hash = 'same'"));
}

TEST_F(CrsqlTest, ChangingAnIdentityIsADeleteAndACreate) {
  a.must("INSERT INTO files (hash, name) VALUES ('h1', 'n')");
  a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, 0, 'c0'), (1, 1, 'c1')");
  ASSERT_TRUE(send(a, b).empty());
  a.must("UPDATE files SET hash = 'h2' WHERE hash = 'h1'");  // the parts follow their file
  a.must("UPDATE docs SET title = title");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT group_concat(f.hash || p.idx || p.content) FROM parts p JOIN files f ON f.id = p.file_id"),
            "h20c0,h21c1");
  EXPECT_EQ(count(b, "files"), 1);
}

TEST_F(CrsqlTest, DeletingAParentCascadesOnEveryDevice) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, 0, 'c')");
  ASSERT_TRUE(send(a, b).empty());
  a.must("DELETE FROM files");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(count(b, "parts"), 0);
  EXPECT_EQ(count(b, "files"), 0);
  EXPECT_TRUE((*b.pool.query_value("PRAGMA foreign_keys"))->as_bool());
}

TEST_F(CrsqlTest, ARowWhoseIdentityHoldsNullStaysLocal) {
  a.must("INSERT INTO files (hash, name) VALUES (NULL, 'local only')");
  EXPECT_TRUE(a.changes_since(0).empty());
  a.must("UPDATE files SET hash = 'now' WHERE name = 'local only'");  // from then on it travels
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT name FROM files WHERE hash = 'now'"), "local only");
}

TEST_F(CrsqlTest, AReceivedChangeThatCannotApplyFailsClearly) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, 0, 'c')");
  const db::Row good = change_of(a, "files", "name");
  struct Case {
    const char* name;
    std::function<void(db::Row&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"unknown table", [](db::Row& r) { r[0] = "sqlite_master"; }, "crsql_changes: unknown table sqlite_master"},
      {"unmarked table", [](db::Row& r) { r[0] = "crsql_meta"; }, "crsql_changes: unknown table crsql_meta"},
      {"unknown column", [](db::Row& r) { r[2] = "id"; }, "crsql_changes: unknown column id of table files"},
      {"injected column", [](db::Row& r) { r[2] = "name\" = 1; --"; }, "unknown column"},
      {"pk not a blob", [](db::Row& r) { r[1] = "h"; }, "crsql_changes: pk of files is not a blob"},
      {"pk garbage", [](db::Row& r) { r[1] = db::Blob{1, 9, 9}; }, "crsql_changes: pk does not decode for table files"},
      {"pk with a trailing byte", [](db::Row& r) { auto b = r[1].as_blob(); b.push_back(0); r[1] = b; }, "does not decode"},
      {"pk of two values", [](db::Row& r) { r[1] = db::Blob{2, 0, 0}; }, "does not decode"},
      {"NULL identity", [](db::Row& r) { r[1] = db::Blob{1, 0}; }, "crsql_changes: pk of files holds NULL"},
      {"short site id", [](db::Row& r) { r[6] = db::Blob{1, 2}; }, "site_id must be 16 bytes"},
      {"text cl", [](db::Row& r) { r[7] = "1"; }, "cl must be an integer, not text"},
      // Versions, causal lengths and seqs stay below 2^53, so the clock they raise keeps room.
      {"the largest cl", [](db::Row& r) { r[7] = INT64_MAX; }, "cl 9223372036854775807 is out of range [1, 2^53)"},
      {"cl 2^53", [](db::Row& r) { r[7] = kTwo53; }, "cl 9007199254740992 is out of range"},
      {"cl 0", [](db::Row& r) { r[7] = 0; }, "cl 0 is out of range"},
      {"db_version 2^53", [](db::Row& r) { r[5] = kTwo53; }, "db_version 9007199254740992 is out of range"},
      {"the largest db_version", [](db::Row& r) { r[5] = INT64_MAX; }, "db_version 9223372036854775807 is out of range"},
      {"negative db_version", [](db::Row& r) { r[5] = -1; }, "db_version -1 is out of range"},
      {"col_version 2^53", [](db::Row& r) { r[4] = kTwo53; }, "col_version 9007199254740992 is out of range"},
      {"negative seq", [](db::Row& r) { r[8] = -3; }, "seq -3 is out of range"},
      {"seq 2^53", [](db::Row& r) { r[8] = kTwo53; }, "seq 9007199254740992 is out of range"},
      {"real seq", [](db::Row& r) { r[8] = 1.5; }, "seq must be an integer, not a real"},
      // Values of the column's declared type, NULL only where allowed, and not too big.
      {"NULL for a NOT NULL column", [](db::Row& r) { r[3] = db::Value(); }, "NULL for files.name, which is NOT NULL"},
      {"a number for a TEXT column", [](db::Row& r) { r[3] = 7; }, "files.name is declared TEXT and takes no number"},
      {"text for a REAL column", [](db::Row& r) { r[0] = "tags", r[1] = db::Blob{1, 3, 0, 0, 0, 1, 'x'}, r[2] = "weight", r[3] = "heavy"; },
       "tags.weight is declared REAL and takes no text"},
      {"a blob for a REAL column", [](db::Row& r) { r[0] = "tags", r[1] = db::Blob{1, 3, 0, 0, 0, 1, 'x'}, r[2] = "weight", r[3] = db::Blob{1}; },
       "tags.weight is declared REAL and takes no blob"},
      {"a value for the row itself", [](db::Row& r) { r[2] = "-1"; }, "the row change of files carries a value"},
      {"an integer identity for a TEXT key", [](db::Row& r) { r[1] = db::Blob{1, 1, 0, 0, 0, 0, 0, 0, 0, 7}; },
       "pk of files holds an integer for hash, declared TEXT"},
      {"a pk over 64 KiB", [](db::Row& r) { r[1] = db::Blob(65537, 0); }, "pk of files is over 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Row row = good;
    c.spoil(row);
    EXPECT_THAT(apply_one(b, row), HasSubstr(c.error));
  }
  // A value over 256 MiB (a zero blob: SQLite tells its size without making it).
  std::string with_big = test::kApplySql;
  with_big.replace(with_big.find("?4"), 2, "zeroblob(268435457)");
  auto big = b.pool.execute(with_big, {good[0], good[1], good[2], db::Value(), good[4], good[5], good[6], good[7], good[8]});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message, HasSubstr("the value of files.name is over 268435456 bytes"));
  EXPECT_EQ(count(b, "files"), 0);
  EXPECT_EQ(b.version(), 0);
}

// The clock only moves up, and never wraps: a received version below 2^53 raises it and leaves room; a
// clock at the top of the range (only an older file can hold one) refuses the write instead of wrapping.
TEST_F(CrsqlTest, TheClockNeverWraps) {
  a.must("INSERT INTO tags (name, color) VALUES ('x', 'red')");
  db::Row row = change_of(a, "tags", "color");
  row[5] = kTwo53 - 1;
  EXPECT_EQ(apply_one(b, row), "");
  EXPECT_EQ(b.version(), kTwo53 - 1);
  b.must("UPDATE tags SET color = 'blue'");
  EXPECT_EQ(b.version(), kTwo53);

  struct Case {
    const char* name;
    const char* setup;  // writes the limit into b's bookkeeping, as an older file could hold it
    const char* edit;
    const char* error;  // empty: the edit succeeds
  };
  const Case cases[] = {
      {"one below the top", "UPDATE crsql_meta SET value = 9223372036854775806 WHERE key = 'db_version'",
       "UPDATE tags SET color = 'green'", ""},
      {"at the top", "UPDATE crsql_meta SET value = 9223372036854775807 WHERE key = 'db_version'",
       "UPDATE tags SET color = 'black'", "the clock of this database is at its limit"},
      {"a column version at the top",
       "UPDATE crsql_meta SET value = 5 WHERE key = 'db_version'; UPDATE tags__crsql_clock SET col_version = "
       "9223372036854775807, db_version = 1 WHERE cid = 'color'",
       "UPDATE tags SET color = 'white'", "the version of tags.color is at its limit"},
      {"a causal length at the top",
       "UPDATE tags__crsql_clock SET col_version = 9223372036854775807, db_version = 1 WHERE cid = '-1'",
       "DELETE FROM tags", "the causal length of a row of tags is at its limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.script(c.setup);
    const std::int64_t before = b.version();
    auto r = b.pool.execute(c.edit);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(b.version(), INT64_MAX);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, HasSubstr(c.error));
      EXPECT_EQ(b.version(), before);
    }
    for (const auto& change : b.changes_since(-1)) EXPECT_GE(change[5].as_int(), 0);
  }
}

// A row's changes arrive one after another, and a merge keeps what it left of the row for the next one.
// Whatever happens to the row between two of its changes, in the same transaction, must count.
TEST_F(CrsqlTest, WhatHappensToARowBetweenItsMergedChangesCounts) {
  a.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e', 't', 5)");
  std::vector<db::Row> first;
  db::Row size;
  for (auto& r : a.changes_since(0)) {
    if (r[2].as_text() == "size") size = r;
    else first.push_back(r);
  }
  ASSERT_EQ(first.size(), 2u);
  struct Case {
    const char* name;
    const char* between;
    const char* expect;  // the rows' title/size, then the columns the feed offers
  };
  const Case cases[] = {
      // The local edit makes a clock of its own: equal versions, and the greater value stays.
      {"a local edit of the column", "UPDATE docs SET size = 9", "t/9 | -1,title,size"},
      // The deletion is newer than the row's first life: the later column change loses.
      {"a local deletion", "DELETE FROM docs", "no row | -1"},
      // Nothing of the first changes is left: the last one creates the row by itself.
      {"a rollback of the first changes", "ROLLBACK TO first", "/5 | -1,size"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replica r = Replica::open(dir.path() / ("between" + std::to_string(++n) + ".db"));
    {
      auto conn = *r.pool.acquire();
      ASSERT_TRUE(conn->exec("BEGIN; SAVEPOINT first"));
      auto apply = [&](const db::Row& row) {
        auto done = conn->execute(test::kApplySql, {row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8]});
        ASSERT_TRUE(done) << done.error().message;
      };
      for (const auto& row : first) apply(row);
      ASSERT_TRUE(conn->exec(c.between));
      apply(size);
      ASSERT_TRUE(conn->exec("COMMIT"));
    }
    std::string cids;
    for (const auto& row : r.changes_since(0)) cids += (cids.empty() ? "" : ",") + row[2].as_text();
    EXPECT_EQ(text(r, "SELECT coalesce(group_concat(title || '/' || size), 'no row') FROM docs") + " | " + cids, c.expect);
  }
}

// A child whose parent row is not here does not fail (its sender moves its mark past it and never offers
// it again): it waits, and is merged when the parent row comes, right after the parent's own merge; an
// INSERT tells a change kept so from one merged.
TEST_F(CrsqlTest, AChildWaitsForItsParent) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, 0, 'c')");
  auto rows = a.changes_since(0);
  std::vector<db::Row> parents, children;
  for (auto& r : rows) (r[0].as_text() == "parts" ? children : parents).push_back(r);
  EXPECT_EQ(outcomes(b, children), std::vector<std::int64_t>(children.size(), crsql::kParked));
  EXPECT_EQ(count(b, "parts"), 0);
  EXPECT_EQ(b.version(), 0);  // nothing merged yet
  EXPECT_EQ(outcomes(b, parents), std::vector<std::int64_t>(parents.size(), crsql::kMerged));
  EXPECT_EQ(text(b, "SELECT f.hash || p.idx || p.content FROM parts p JOIN files f ON f.id = p.file_id"), "h0c");
  EXPECT_EQ(count(b, "crsql_pending"), 0);

  // Made here instead, the parent does not merge the kept changes inside the user's own statement: the
  // next merge does, whatever it merges.
  Replica c = Replica::open(dir.path() / "c.db");
  EXPECT_TRUE(c.apply(children).empty());
  c.must("INSERT INTO files (hash, name) VALUES ('h', 'mine')");
  EXPECT_EQ(count(c, "parts"), 0);
  a.must("INSERT INTO tags (name) VALUES ('unrelated')");
  EXPECT_TRUE(c.apply({change_of(a, "tags", "color")}).empty());
  EXPECT_EQ(text(c, "SELECT p.content FROM parts p JOIN files f ON f.id = p.file_id WHERE f.hash = 'h'"), "c");
  EXPECT_EQ(count(c, "crsql_pending"), 0);
}

// What waits is checked when it comes, one change per cell, capped per site with the oldest dropped and
// logged, and dropped once a later life (or the deletion) of its own row arrives.
TEST_F(CrsqlTest, KeptChangesAreCheckedUniqueCappedAndDroppedWhenTheirRowGoes) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  for (int i = 0; i < 8; ++i)
    a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, ?1, ?2)", {i, "c" + std::to_string(i)});
  std::vector<db::Row> parents, children;
  for (auto& r : a.changes_since(0)) (r[0].as_text() == "parts" ? children : parents).push_back(r);
  ASSERT_EQ(children.size(), 16u);  // per part its row and its content

  // The same set three times: each cell once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.apply(children).empty());
  EXPECT_EQ(count(b, "crsql_pending"), 16);
  // A NULL content is refused when it comes, not when it would merge.
  db::Row planted = children[1];
  ASSERT_EQ(planted[2].as_text(), "content");
  planted[3] = db::Value();
  EXPECT_THAT(apply_one(b, planted), HasSubstr("NULL for parts.content, which is NOT NULL"));
  // A later change of a kept cell takes its place.
  db::Row later = children[1];
  later[3] = "newer";
  later[4] = 2;
  EXPECT_EQ(apply_one(b, later), "");
  EXPECT_EQ(count(b, "crsql_pending"), 16);

  // Capped per site: the oldest go, and one line says how many.
  {
    log::Capture cap;
    Replica fresh = Replica::open(dir.path() / "fresh.db");
    fresh.must("INSERT INTO crsql_meta (key, value) VALUES ('pending_max_rows', 10)");
    EXPECT_TRUE(fresh.apply(children).empty());
    EXPECT_EQ(count(fresh, "crsql_pending"), 10);
    EXPECT_TRUE(cap.contains("[crsql] dropped the 6 oldest pending changes of site")) << "no drop logged";
    EXPECT_EQ(text(fresh, "SELECT group_concat(n || '/' || (bytes > 0)) FROM crsql_pending_totals"), "10/1");
    fresh.must("INSERT INTO crsql_meta (key, value) VALUES ('pending_max_bytes', 500)");
    db::Row newer = children.back();
    newer[4] = 2;
    EXPECT_TRUE(fresh.apply({newer}).empty());
    EXPECT_LE(std::stoll(text(fresh, "SELECT bytes FROM crsql_pending_totals")), 500);
    // The parent comes: what is left merges; the parts whose changes were dropped are not there.
    EXPECT_TRUE(fresh.apply(parents).empty());
    EXPECT_EQ(count(fresh, "crsql_pending"), 0);
    EXPECT_LT(count(fresh, "parts"), 8);
  }

  // The parent goes for good: a deletes it, the parts go with it there, and their deletions reach b,
  // whose kept changes of those parts then lose and go.
  const std::int64_t mark = a.version();
  a.must("DELETE FROM files WHERE hash = 'h'");
  EXPECT_TRUE(b.apply(a.changes_since(mark)).empty());
  EXPECT_EQ(count(b, "crsql_pending"), 0);
  EXPECT_EQ(count(b, "parts"), 0);
  EXPECT_EQ(count(b, "files"), 0);
  // Nor does the same set sent again wait any more: the parts' deletions are newer.
  EXPECT_EQ(outcomes(b, children), std::vector<std::int64_t>(children.size(), crsql::kMerged));
  EXPECT_EQ(count(b, "crsql_pending"), 0);
}

// A file whose kept changes were stored before they were keyed by cell keeps working: its table is brought
// to the new layout (repeats merged into one) at its first use.
TEST_F(CrsqlTest, KeptChangesOfAnOlderLayoutAreTakenOver) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  a.must("INSERT INTO parts (file_id, idx, content) VALUES (1, 0, 'c')");
  std::vector<db::Row> parents, children;
  for (auto& r : a.changes_since(0)) (r[0].as_text() == "parts" ? children : parents).push_back(r);
  const auto parent_pk = change_of(a, "files", "-1")[1];
  b.script(
      "DROP TABLE crsql_pending; DROP TABLE crsql_pending_totals; DELETE FROM crsql_meta WHERE key = 'pending_layout';"
      "CREATE TABLE crsql_pending (id INTEGER PRIMARY KEY, parent_tbl TEXT NOT NULL, parent_pk BLOB NOT NULL, "
      "tbl TEXT NOT NULL, pk BLOB NOT NULL, cid TEXT NOT NULL, val, col_version INTEGER NOT NULL, "
      "db_version INTEGER NOT NULL, site_id BLOB NOT NULL, cl INTEGER NOT NULL);"
      "CREATE INDEX crsql_pending_parent ON crsql_pending (parent_tbl, parent_pk);");
  for (int i = 0; i < 3; ++i)
    for (const auto& r : children)
      b.must("INSERT INTO crsql_pending (parent_tbl, parent_pk, tbl, pk, cid, val, col_version, db_version, site_id, cl) "
             "VALUES ('files', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
             {parent_pk, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
  b.pool.close();
  Replica again = Replica::open(dir.path() / "b.db", false);
  EXPECT_THAT(again.apply(parents), ::testing::IsEmpty());
  EXPECT_EQ(text(again, "SELECT p.content FROM parts p JOIN files f ON f.id = p.file_id WHERE f.hash = 'h'"), "c");
  EXPECT_EQ(count(again, "crsql_pending"), 0);
  EXPECT_EQ(count(again, "crsql_pending_totals"), 0);
}

// ------------------------------------------------------------------------------------ altering a table

// A marked table altered between crsql_begin_alter and crsql_commit_alter is marked again for its new
// layout: later edits record (on every connection of the pool) and replicate, the new column included.
TEST_F(CrsqlTest, AnAlteredTableKeepsReplicating) {
  a.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e1', 't1', 1)");
  ASSERT_TRUE(send(a, b).empty());
  auto held = *a.pool.acquire();  // a second connection that loaded the table before the alteration
  ASSERT_TRUE(held->exec("UPDATE docs SET title = 'seen' WHERE external_id = 'e1'"));
  // On a, a row comes meanwhile: recorded at the commit.
  for (Replica* r : {&a, &b})
    r->script(std::string("BEGIN; SELECT crsql_begin_alter('docs'); ALTER TABLE docs ADD COLUMN origin TEXT;") +
              (r == &a ? "INSERT INTO docs (source, external_id, title, origin) VALUES ('s', 'e0', 'during', 'a');" : "") +
              "SELECT crsql_commit_alter('docs'); COMMIT;");
  a.must("UPDATE docs SET title = 't2', origin = 'node-a' WHERE external_id = 'e1'");
  ASSERT_TRUE(held->exec("INSERT INTO docs (source, external_id, title, origin) VALUES ('s', 'e2', 'x', 'held')"));
  ASSERT_TRUE(held->exec("UPDATE docs SET size = 5 WHERE external_id = 'e2'"));
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT group_concat(external_id || '/' || title || '/' || origin || '/' || quote(size), ';') "
                    "FROM (SELECT * FROM docs ORDER BY external_id)"),
            "e0/during/a/NULL;e1/t2/node-a/1;e2/x/held/5");

  // Without the pair the table refuses later edits; a commit without a begin, or one that changed the
  // identity, is refused and changes nothing.
  a.must("INSERT INTO tags (name) VALUES ('t')");
  a.must("ALTER TABLE tags ADD COLUMN extra TEXT");
  auto r = a.pool.execute("UPDATE tags SET color = 'c'");
  ASSERT_FALSE(r) << "an UPDATE after an ALTER without the pair";
  EXPECT_THAT(r.error().message, HasSubstr("the table changed since it was marked"));
  r = a.pool.execute("SELECT crsql_commit_alter('files')");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("no alteration of files was begun"));
  r = a.pool.execute("SELECT crsql_begin_alter('plain_unmarked')");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("plain_unmarked is not marked"));
}

// The migration runner alters marked tables between the pair.
TEST_F(CrsqlTest, AMigrationAlteringAMarkedTableMarksItAgain) {
  a.must("INSERT INTO files (hash, name) VALUES ('h', 'n')");
  ASSERT_TRUE(send(a, b).empty());
  const std::string sql = "ALTER TABLE \"files\" ADD COLUMN origin TEXT;\nALTER TABLE plain ADD COLUMN y;\n";
  a.must("CREATE TABLE plain (x)");
  b.must("CREATE TABLE plain (x)");
  const db::Migration m = db::make_migration(1, "origin", sql);
  for (Replica* r : {&a, &b}) ASSERT_TRUE(db::run_migrations(r->pool, std::span(&m, 1)));
  a.must("UPDATE files SET name = 'renamed', origin = 'a' WHERE hash = 'h'");
  EXPECT_TRUE(send(a, b).empty());
  EXPECT_EQ(text(b, "SELECT name || '/' || origin FROM files"), "renamed/a");
}

// A migration that rebuilds a marked table with another identity (here: a file told apart by its content
// and its origin, where it was its content alone): every row and its children stay, each device computes
// the same new identities, so nothing travels again, and rows that are equal in the old identity but
// not in the new one replicate as rows of their own from then on.
TEST_F(CrsqlTest, AMigrationRebuildingAMarkedTableGivesItsRowsTheirNewIdentity) {
  a.must("INSERT INTO files (hash, name) VALUES ('h1', 'one'), ('h2', 'two'), ('h3', 'three')");
  a.must("INSERT INTO parts (file_id, idx, content) SELECT id, 0, name || '-0' FROM files");
  a.must("INSERT INTO parts (file_id, idx, content) SELECT id, 1, name || '-1' FROM files WHERE hash = 'h1'");
  a.must("DELETE FROM files WHERE hash = 'h3'");  // a deletion record under the old identity
  ASSERT_TRUE(send(a, b).empty());
  const std::string sql =
      "-- rebuilds: files\n"
      "CREATE TABLE files_new (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT, name TEXT NOT NULL,\n"
      "    deleted BOOLEAN NOT NULL DEFAULT FALSE, model TEXT NOT NULL DEFAULT 'm1', origin TEXT,\n"
      "    UNIQUE (hash, origin));\n"
      "INSERT INTO files_new (id, hash, name, deleted, model, origin) SELECT id, hash, name, deleted, model, 'a' FROM files;\n"
      "DROP TABLE files;\n"
      "ALTER TABLE files_new RENAME TO files;\n";
  const db::Migration m = db::make_migration(1, "files per origin", sql);
  std::int64_t before[2] = {a.version(), b.version()};
  for (Replica* r : {&a, &b}) ASSERT_TRUE(db::run_migrations(r->pool, std::span(&m, 1)));
  for (Replica* r : {&a, &b}) {
    EXPECT_EQ(text(*r, "SELECT group_concat(x, ';') FROM (SELECT f.hash || '/' || f.origin || '/' || p.content AS x "
                       "FROM parts p JOIN files f ON f.id = p.file_id ORDER BY f.hash, p.idx)"),
              "h1/a/one-0;h1/a/one-1;h2/a/two-0");
    EXPECT_EQ(text(*r, "PRAGMA foreign_key_check"), "<none>");
    EXPECT_EQ(text(*r, "PRAGMA foreign_keys"), "1");
    // Only the present rows keep a record, under identities of two values.
    EXPECT_EQ(count(*r, "files__crsql_pks"), 2);
    EXPECT_EQ(text(*r, "SELECT COUNT(*) FROM files__crsql_pks WHERE substr(pk, 1, 1) = x'02'"), "2");
  }
  EXPECT_EQ(a.version(), before[0]);
  EXPECT_EQ(b.version(), before[1]);
  // Both computed the same: what a sends b merges as rows it has (nothing new), and the same content of
  // another origin is a row of its own on both.
  EXPECT_TRUE(send(a, b).empty());
  b.must("INSERT INTO files (hash, name, origin) VALUES ('h1', 'one on b', 'b')");
  b.must("INSERT INTO parts (file_id, idx, content) SELECT id, 0, 'b-0' FROM files WHERE origin = 'b'");
  a.must("UPDATE files SET name = 'one, renamed' WHERE hash = 'h1' AND origin = 'a'");
  EXPECT_TRUE(send(b, a).empty());
  EXPECT_TRUE(send(a, b).empty());
  for (Replica* r : {&a, &b})
    EXPECT_EQ(text(*r, "SELECT group_concat(x, ';') FROM (SELECT f.origin || '/' || f.name || '/' || p.content AS x "
                       "FROM parts p JOIN files f ON f.id = p.file_id WHERE f.hash = 'h1' ORDER BY f.origin, p.idx)"),
              "a/one, renamed/one-0;a/one, renamed/one-1;b/one on b/b-0");
}

}  // namespace
}  // namespace zembra
