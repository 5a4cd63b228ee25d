// Row readers over real SQLite statements: by name and position, NULLs, strict and lenient mappings.
#include "records/row.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

namespace rowt {

// Runs the row readers against real SQLite statements and pins what each column kind accepts, what
// a failure says and what a lenient mapping puts in its place. The description functions tie
// struct members to columns by name or position; read_row uses them on the row a statement stands
// on, while read_rows walks a statement from its start. Db supplies those statements and owns one
// at a time, so asking for another ends the previous one. The last test leaves the mappings aside
// and checks how float vectors are packed into blobs.
enum class State { Pending, Running, Done };
// The argument carries no data; it only selects the overload by type. Because State is its
// template argument, an unqualified call can also find this function in rowt by argument-dependent
// lookup, so it must stay in the namespace of the enum.
constexpr auto enum_description(std::type_identity<State>) {
  using namespace zembra::records;
  return enumeration<State>("State", variant(State::Pending, "PENDING"), variant(State::Running, "RUNNING"),
                            variant(State::Done, "DONE"));
}

struct Item {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::optional<std::int64_t> at;
  double score = 0;
  std::optional<double> weight;
  float f = 0;
  bool flag = false;
  zembra::records::Bytes key;
  std::vector<float> vec;
  State state = State::Pending;
};

// One column list serves both mappings, so strict and lenient reads differ in mode alone. The
// names column and row_mapping resolve where the macro is expanded, which is why each user first
// opens the records namespace.
#define ITEM_COLUMNS                                                                                     \
  column("id", &Item::id), column("name", &Item::name), column("note", &Item::note),                     \
      column("count", &Item::count), column("at", &Item::at), column("score", &Item::score),             \
      column("weight", &Item::weight), column("f", &Item::f), column("flag", &Item::flag),               \
      column("key", &Item::key), column("vec", &Item::vec), column("state", &Item::state)

// Two empty derived types exist because a description is chosen by type, and Item itself could
// have only one mode. The pointers to Item members work on both.
struct StrictItem : Item {};
struct LenientItem : Item {};
constexpr auto row_description(std::type_identity<StrictItem>) {
  using namespace zembra::records;
  return row_mapping<StrictItem>(RowMode::Strict, ITEM_COLUMNS);
}
constexpr auto row_description(std::type_identity<LenientItem>) {
  using namespace zembra::records;
  return row_mapping<LenientItem>(RowMode::Lenient, ITEM_COLUMNS);
}

struct ByPosition {
  std::string a;
  std::int64_t b = 0;
};
constexpr auto row_description(std::type_identity<ByPosition>) {
  using namespace zembra::records;
  // The positions are crossed against the member order: a comes from column 1 and b from column 0,
  // so a reader that went by declaration order would fail.
  return row_mapping<ByPosition>(RowMode::Strict, column(1, &ByPosition::a), column(0, &ByPosition::b));
}
struct Beyond {
  std::string a;
};
constexpr auto row_description(std::type_identity<Beyond>) {
  using namespace zembra::records;
  // Index 5 lies past the end of the three-column query used with it, to provoke the bounds error.
  return row_mapping<Beyond>(RowMode::Strict, column(5, &Beyond::a));
}
struct Missing {
  std::string a;
};
constexpr auto row_description(std::type_identity<Missing>) {
  using namespace zembra::records;
  return row_mapping<Missing>(RowMode::Strict, column("nope", &Missing::a));
}

}  // namespace rowt

namespace {

using namespace zembra::records;
using namespace rowt;

// Pointers returned by row and prepare belong to this object and are valid until its next row,
// prepare or finalize call, or its destruction.
class Db {
 public:
  Db() { sqlite3_open(":memory:", &db_); }
  ~Db() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement. Finalizing a null pointer does nothing, so an unused Db is fine.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  // ASSERT_EQ needs a function returning void. When it fails it leaves exec only, and the calling
  // test carries on.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
  // A prepared statement stepped onto its first row.
  sqlite3_stmt* row(const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // EXPECT is used because this function returns a value, which ASSERT does not allow.
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return stmt_;
  }
  // Leaves the statement before its first row, as read_rows needs; after row() the first result
  // would already have been consumed.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    return stmt_;
  }
  sqlite3* handle() { return db_; }
  void finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST(RowRead, AllKindsByNameInAnyColumnOrder) {
  Db db;
  // The columns are in the reverse of the order in Item, so values can land correctly only if they
  // are looked up by name.
  auto* s = db.row(
      "SELECT 'DONE' AS state, x'0000803f00000040ffff' AS vec, x'00ab' AS key, 1 AS flag, 2.5 AS f, "
      "NULL AS weight, 3 AS score, 1700000000000 AS at, 42 AS count, 'n' AS note, 'nm' AS name, 7 AS id");
  auto r = read_row<StrictItem>(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->name, "nm");
  EXPECT_EQ(r->note, "n");
  EXPECT_EQ(r->count, 42u);
  EXPECT_EQ(r->at, 1700000000000);
  EXPECT_EQ(r->score, 3.0);  // an integer column read as a float
  EXPECT_EQ(r->weight, std::nullopt);
  EXPECT_EQ(r->f, 2.5f);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->key.data, (std::vector<std::uint8_t>{0x00, 0xab}));
  EXPECT_EQ(r->vec, (std::vector<float>{1.0f, 2.0f}));  // 10 bytes: 2 floats, the last 2 bytes ignored
  EXPECT_EQ(r->state, State::Done);
}

TEST(RowRead, NullFitsEveryKind) {
  Db db;
  // NULL becomes zero, empty or nullopt even in strict mode. The state column keeps a real value,
  // so NULL for an enumeration is not covered here.
  auto* s = db.row(
      "SELECT NULL AS id, NULL AS name, NULL AS note, NULL AS count, NULL AS at, NULL AS score, NULL AS weight, "
      "NULL AS f, NULL AS flag, NULL AS key, NULL AS vec, 'PENDING' AS state");
  auto r = read_row<StrictItem>(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->at, std::nullopt);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->key.data.empty());
  EXPECT_TRUE(r->vec.empty());
}

// Each bad column: the strict mapping fails with its text; the lenient one keeps the row with the
// kind's empty value in that field.
TEST(RowRead, StrictFailsLenientSubstitutes) {
  // The cases rely on this text: the index in each expected error is the column's place here
  // counted from 0, so key is 9. Reordering the columns changes those texts.
  const char* base =
      "SELECT 7 AS id, 'nm' AS name, 'n' AS note, 42 AS count, 5 AS at, 3.5 AS score, 1.5 AS weight, "
      "2.5 AS f, 1 AS flag, x'01' AS key, x'0000803f' AS vec, 'DONE' AS state";
  struct Case {
    const char* column;
    const char* bad_value;
    const char* error;
    // Takes the shared base Item, so the LenientItem result can be passed directly.
    std::function<void(const Item&)> check;
  };
  // The state case has no column index in its error, since text is the right column type and it is
  // the conversion to a variant that fails.
  const Case cases[] = {
      {"id", "'12'", "Invalid column type Text at index: 0, name: id", [](const Item& i) { EXPECT_EQ(i.id, 0); }},
      {"name", "5", "Invalid column type Integer at index: 1, name: name",
       [](const Item& i) { EXPECT_EQ(i.name, ""); }},
      {"note", "x'00'", "Invalid column type Blob at index: 2, name: note",
       [](const Item& i) { EXPECT_EQ(i.note, std::nullopt); }},
      {"at", "1.5", "Invalid column type Real at index: 4, name: at",
       [](const Item& i) { EXPECT_EQ(i.at, std::nullopt); }},
      {"score", "'x'", "Invalid column type Text at index: 5, name: score",
       [](const Item& i) { EXPECT_EQ(i.score, 0.0); }},
      {"key", "'ab'", "Invalid column type Text at index: 9, name: key",
       [](const Item& i) { EXPECT_TRUE(i.key.data.empty()); }},
      {"state", "'LOST'", "unknown variant `LOST`, expected one of `PENDING`, `RUNNING`, `DONE`",
       [](const Item& i) { EXPECT_EQ(i.state, State::Pending); }},
  };
  for (const auto& c : cases) {
    std::string sql = base;
    std::string from = std::string(" AS ") + c.column;
    // Cuts out the value before " AS name" and puts the bad one there. For name, the alias starts
    // at 20 and the comma before it is at 14, so the value starts at 16 and its 4 characters 'nm'
    // are replaced by 5. The id column has no comma before it; its value starts at 7, just after
    // "SELECT ".
    std::size_t at = sql.find(from);
    std::size_t start = sql.rfind(", ", at);
    start = start == std::string::npos ? 7 : start + 2;
    sql.replace(start, at - start, c.bad_value);
    Db db;
    auto strict = read_row<StrictItem>(db.row(sql.c_str()));
    ASSERT_FALSE(strict) << sql;
    EXPECT_EQ(strict.error().message, c.error);
    // This call finalizes the statement behind the strict read, whose result has been checked by
    // now.
    auto lenient = read_row<LenientItem>(db.row(sql.c_str()));
    ASSERT_TRUE(lenient) << lenient.error().message;
    c.check(*lenient);
    EXPECT_EQ(lenient->name.empty(), std::string(c.column) == "name");  // the other fields are kept
  }
}

TEST(RowRead, ColumnsByPositionAndTheirFailures) {
  Db db;
  auto r = read_row<ByPosition>(db.row("SELECT 9, 'x'"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->a, "x");
  EXPECT_EQ(r->b, 9);
  // The length in the message is the number of columns in the query, 3, not the number of mapped
  // members.
  EXPECT_EQ(read_row<Beyond>(db.row("SELECT 1, 2, 3")).error().message,
            "column index out of bounds: the len is 3, but the index is 5");
  EXPECT_EQ(read_row<Missing>(db.row("SELECT 1 AS yes")).error().message, "no column found for name: nope");
}

TEST(RowRead, WholeResultFailsOnOneStrictRow) {
  Db db;
  db.exec("CREATE TABLE t(b INTEGER, a TEXT); INSERT INTO t VALUES (1,'x'),(2,'y');");
  auto all = read_rows<ByPosition>(db.prepare("SELECT b, a FROM t ORDER BY b"));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].a, "y");
  // SQLite keeps 'three' as text even in an INTEGER column, since it does not look like a number;
  // '3' would have been converted and read without error.
  db.exec("INSERT INTO t VALUES ('three','z');");
  // Rowid order puts the bad row last. Two good rows come before it, and still the result is an
  // error and not a partial list.
  auto bad = read_rows<ByPosition>(db.prepare("SELECT b, a FROM t ORDER BY rowid"));
  ASSERT_FALSE(bad);
  // Even for a column mapped by position, the message gives the name from the statement.
  EXPECT_EQ(bad.error().message, "Invalid column type Text at index: 0, name: b");
}

TEST(EmbeddingBlob, LittleEndianFloatsWholeGroupsOnly) {
  std::vector<float> v = {1.0f, -2.5f, 0.1f};
  auto blob = floats_to_blob(v);
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[3], 0x3f);  // 1.0f = 0x3f800000, low byte first
  EXPECT_EQ(blob[2], 0x80);
  EXPECT_EQ(floats_from_blob(blob), v);
  // Whole groups of 4 bytes count and the rest is dropped: 3 bytes give 0 floats, 7 give 1 and 10
  // give 2.
  for (std::size_t cut : {0u, 1u, 3u, 4u, 7u, 10u, 12u}) {
    std::span<const std::uint8_t> part(blob.data(), cut);
    EXPECT_EQ(floats_from_blob(part).size(), cut / 4) << cut;
  }
  // Stored and read back through SQLite unchanged.
  Db db;
  db.exec("CREATE TABLE e(v BLOB)");
  auto* ins = db.prepare("INSERT INTO e(v) VALUES (?1)");
  sqlite3_bind_blob(ins, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  // The insert must run before db.row below, which finalizes ins.
  ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
  EXPECT_EQ(*Row(db.row("SELECT v FROM e")).embedding("v"), v);
}

}  // namespace
