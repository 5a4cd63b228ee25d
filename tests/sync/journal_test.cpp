// Reading and writing journal entries on real files: the program's database and a second file opened
// read-only, as the journal import reads it.
#include <gmock/gmock.h>

#include <sqlite3.h>

#include "db/db_fixture.h"
#include "sync/journal.h"

namespace zembra {
namespace {

using records::JournalEntry;

// Checks read_journal and insert_journal_entry against real SQLite files. source() writes a
// separate database and hands back a read-only connection to it, while pool_ is the program's own
// database, where entries are inserted and read back. Rows go in as raw SQL, so a test can store
// NULLs, numbers and blobs that a JournalEntry could not express. The tests then look at either
// the entries returned or the message of the refusal.
class Journal : public test::DbTest {
 protected:
  // A source database file with its own sync_journal (column types chosen by the case), reopened read-only.
  db::Connection source(const std::string& id_type, const std::string& rows_sql) {
    // The counter gives each call its own file. Tests that call source() in a loop would otherwise
    // meet an existing sync_journal table, and the CREATE TABLE would fail.
    const auto path = (home_.path() / ("src" + std::to_string(++n_) + ".db")).string();
    {
      // The writing connection lives only in this block, so it is gone before the file is opened
      // again for reading.
      auto c = db::Connection::open(path);
      EXPECT_TRUE(c);
      // No column is declared NOT NULL, and SQLite accepts NULL in a primary key that is not
      // INTEGER, so the tests can store rows that lack a required value.
      EXPECT_TRUE(c->exec("CREATE TABLE sync_journal (id " + id_type +
                          " PRIMARY KEY, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, "
                          "synced BOOLEAN DEFAULT FALSE, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)"));
      EXPECT_TRUE(c->exec(rows_sql));
    }
    sqlite3* h = nullptr;
    // Opened through the SQLite API to get a read-only handle: a read_journal that tried to write
    // to its source would fail.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    return db::Connection(h);
  }

  db::DbPool pool_ = open();
  int n_ = 0;
};

TEST_F(Journal, ImportCopiesEntriesAsTheyCome) {
  // The first row is marked synced, the second has empty strings throughout, and the third leaves
  // created_at to the default. That time is not known in advance, so the third entry is checked
  // only by the final comparison.
  auto src = source("TEXT",
                    "INSERT INTO sync_journal VALUES ('a', 't', '1', 'INSERT', NULL, 1, '2024-01-02 03:04:05');"
                    "INSERT INTO sync_journal VALUES ('', '', '', '', '{\"x\":1}', 0, '');"
                    "INSERT INTO sync_journal (id, table_name, row_id, operation) VALUES ('b', 't', '2', 'WHATEVER')");
  auto entries = sync::read_journal(src);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (JournalEntry{"a", "t", "1", "INSERT", std::nullopt, "2024-01-02 03:04:05"}));
  EXPECT_EQ((*entries)[1], (JournalEntry{"", "", "", "", "{\"x\":1}", ""}));

  auto conn = pool_.acquire();
  for (const auto& e : *entries) EXPECT_EQ(sync::insert_journal_entry(**conn, e), true);
  // A second row with the empty id is the same entry as the first: ignored.
  EXPECT_EQ(sync::insert_journal_entry(**conn, JournalEntry{"", "other", "", "", std::nullopt, ""}), false);
  // quote() tells an empty string, shown as two quote marks, from NULL. Ordering by id puts the
  // empty id first, then 'a', then 'b'.
  auto stored = pool_.query(
      "SELECT quote(id), quote(table_name), quote(payload), synced, quote(created_at) FROM sync_journal ORDER BY id");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  // Three empty values of two quote marks each make six. An empty table_name also shows that the
  // ignored entry's "other" did not replace it.
  EXPECT_EQ((*stored)[0][0].as_text() + (*stored)[0][1].as_text() + (*stored)[0][4].as_text(), "''''''");  // empty, not NULL
  EXPECT_EQ((*stored)[1][2].as_text(), "NULL");
  // Entries arrive as not synced, even 'a', which had synced = 1 in its source.
  for (const auto& r : *stored) EXPECT_EQ(r[3].as_int(), 0);
  // The entries come back as 'a', '', 'b', the order of insertion and not of id.
  EXPECT_EQ(*sync::read_journal(**conn), *entries);
}

// A NULL where a value is required is refused, naming the row and the column; nothing is read.
TEST_F(Journal, ARowWithoutARequiredValueFailsTheRead) {
  // payload is not in this list because an entry may lack one.
  for (const char* column : {"id", "table_name", "row_id", "operation", "created_at"}) {
    SCOPED_TRACE(column);
    std::string values[] = {"'x'", "'t'", "'1'", "'I'", "'c'"};
    const char* names[] = {"id", "table_name", "row_id", "operation", "created_at"};
    for (int i = 0; i < 5; ++i)
      if (std::string(names[i]) == column) values[i] = "NULL";
    // The good first row makes the faulty one row 2, which shows that rows are counted from 1. An
    // explicit NULL for created_at also keeps the column's default from filling it in.
    auto src = source("TEXT", "INSERT INTO sync_journal VALUES ('ok', 't', '1', 'I', NULL, 0, 'c');"
                              "INSERT INTO sync_journal (id, table_name, row_id, operation, created_at) VALUES (" +
                                  values[0] + ", " + values[1] + ", " + values[2] + ", " + values[3] + ", " + values[4] + ")");
    auto r = sync::read_journal(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("row 2 of sync_journal has no ") + column);
  }
}

TEST_F(Journal, APresentIdKeepsTheStoredRow) {
  auto conn = pool_.acquire();
  const JournalEntry first{"x", "t", "1", "INSERT", "p", "2024-01-01 00:00:00"};
  EXPECT_EQ(sync::insert_journal_entry(**conn, first), true);
  // False means the id was already there; it is an ordinary result, not an error, although every
  // other field differs.
  EXPECT_EQ(sync::insert_journal_entry(**conn, JournalEntry{"x", "u", "2", "DELETE", std::nullopt, "2025"}), false);
  EXPECT_EQ(*sync::read_journal(**conn), std::vector<JournalEntry>{first});
}

// The column's numeric affinity stores a digits-only created_at as a number; it still reads, as SQLite's
// text of the number, instead of making the whole journal unreadable.
TEST_F(Journal, ANumericCreatedAtReadsAsItsText) {
  auto conn = pool_.acquire();
  EXPECT_EQ(sync::insert_journal_entry(**conn, JournalEntry{"d", "t", "1", "INSERT", std::nullopt, "1700000000"}), true);
  // Confirms that the value really was stored as a number; if it had stayed text, the reads below
  // would prove nothing.
  EXPECT_EQ((*(*conn)->query_value("SELECT typeof(created_at) FROM sync_journal"))->as_text(), "integer");
  auto src = source("TEXT", "INSERT INTO sync_journal (id, table_name, row_id, operation, created_at) VALUES "
                            "('r', 't', '1', 'INSERT', 1.5)");
  auto both = sync::read_journal(**conn);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ((*both)[0].created_at, "1700000000");
  EXPECT_EQ((*sync::read_journal(src))[0].created_at, "1.5");
}

TEST_F(Journal, OtherStrictRulesStay) {
  struct Case {
    const char* id_type;
    const char* rows;
    const char* column;
  };
  // The column types keep the wrong kind of value in place: a TEXT id would turn 7 into '7', while
  // INTEGER keeps the number and BLOB leaves 2.5 as it is. The last row sets the limit of the
  // leniency for created_at: a number is read as text, but a blob is refused even though its one
  // byte is the character '1'.
  const Case cases[] = {
      {"INTEGER", "INSERT INTO sync_journal (id, table_name, row_id, operation) VALUES (7, 't', '1', 'I')", "name: id"},
      {"BLOB", "INSERT INTO sync_journal (id, table_name, row_id, operation) VALUES (2.5, 't', '1', 'I')", "name: id"},
      {"TEXT", "INSERT INTO sync_journal (id, table_name, row_id, operation, payload) VALUES ('a', 't', '1', 'I', x'00')",
       "name: payload"},
      {"TEXT", "INSERT INTO sync_journal (id, table_name, row_id, operation, created_at) VALUES ('a', 't', '1', 'I', x'31')",
       "name: created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto src = source(c.id_type, c.rows);
    auto r = sync::read_journal(src);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.column));
  }
}

}  // namespace
}  // namespace zembra
