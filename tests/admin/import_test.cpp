// The journal import from plain SQLite files the test writes: counting, the read failures, and the file
// opened as an untrusted, read-only database straight from its path.
#include <gmock/gmock.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "admin/handover.h"
#include "db/vec_extension.h"
#include "admin_fixture.h"
#include "platform/log.h"

namespace zembra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests write the source database under home_ and import it into the journal behind pool_, so
// the file read and the table filled are two separate databases. A test can therefore check both
// what arrived and that the source stayed as it was.
class Import : public test::AdminTest {
 protected:
  // A plain SQLite file named `name` with `sql` run in it.
  std::string fixture(const std::string& name, const std::string& sql) {
    return test::write_sqlite_file(home_.path() / name, sql);
  }
  // Folds both outcomes into one string so that a single comparison covers the counts, the
  // warnings or the whole error. A success is a JSON object and starts with "{", so it can't be
  // mistaken for a failure, which starts with "ERR:".
  std::string import(const std::string& path) {
    auto r = admin::admin_import_journal(pool_, path);
    return r ? records::to_json(*r) : "ERR:" + r.error().message;
  }
};

// The tests append INSERT statements straight to this text, so it has to end its own statement.
const std::string& kTable = test::kJournalTable;

TEST_F(Import, CountsNewPresentAndRefusedEntriesAndASecondImportSkipsAll) {
  // The four rows cover the three outcomes: n1 and n2 are new, present is already in the node's
  // journal, and bad is refused by a trigger. That gives imported=2 and skipped=2. The refused row
  // comes before n2, so n2 arriving shows that a refusal doesn't end the import.
  const auto path = fixture("old node.db", kTable +
                                               "INSERT INTO sync_journal VALUES ('n1', 'documents', '1', 'INSERT', "
                                               "'{}', 1, '2026-01-01 00:00:00');"
                                               "INSERT INTO sync_journal VALUES ('present', 'documents', '2', "
                                               "'UPDATE', NULL, 1, 'new');"
                                               "INSERT INTO sync_journal VALUES ('bad', 'refused', '3', 'DELETE', "
                                               "NULL, 0, 'x');"
                                               "INSERT INTO sync_journal VALUES ('n2', 'documents', '4', 'DELETE', "
                                               "NULL, 0, '2026-01-01 00:00:01');");
  // The same id is in the file with created_at 'new'. The row read back below still says 'old',
  // which shows that an entry already present is left alone and not overwritten.
  ASSERT_TRUE(pool_.execute("INSERT INTO sync_journal (id, table_name, row_id, operation, created_at) "
                            "VALUES ('present', 'documents', '2', 'UPDATE', 'old')"));
  // RAISE(ABORT) undoes only the statement that fired it, so the other entries can still go in.
  // Its text is what the import repeats in the warning for entry bad.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse_journal BEFORE INSERT ON sync_journal WHEN NEW.table_name = "
                            "'refused' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  // Kept to compare byte for byte at the end, after three imports have read the file.
  const std::string before = test::read_file(path);
  log::Capture logs;
  EXPECT_EQ(import(path), R"({"imported":2,"skipped":2,"warnings":["Entry bad skipped: refused by the test"]})");
  EXPECT_TRUE(logs.contains("[admin] Journal import from '" + path + "': imported=2 skipped=2"));
  // Ordering by rowid gives the order of insertion: present first, then n1 and n2 as they stand in
  // the file. n1 has synced = 1 in the file but 0 here, so the flag isn't carried over. coalesce
  // makes a NULL payload visible as a word.
  auto rows = pool_.query("SELECT id, synced, coalesce(payload, 'NULL'), created_at FROM sync_journal ORDER BY rowid");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r[0].as_text() + " " + r[1].as_text() + " " + r[2].as_text() + " " + r[3].as_text());
  EXPECT_THAT(got, ::testing::ElementsAre("present 0 NULL old", "n1 0 {} 2026-01-01 00:00:00",
                                          "n2 0 NULL 2026-01-01 00:00:01"));
  // With the trigger gone, bad goes in while n1, present and n2 are skipped, hence 1 and 3. The
  // run after that finds all four present. Entries skipped because they exist give no warning,
  // unlike a refused one.
  ASSERT_TRUE(pool_.execute("DROP TRIGGER refuse_journal"));
  EXPECT_EQ(import(path), R"({"imported":1,"skipped":3,"warnings":[]})");
  EXPECT_EQ(import(path), R"({"imported":0,"skipped":4,"warnings":[]})");
  EXPECT_EQ(test::read_file(path), before) << "the source file was changed";
}

TEST_F(Import, OpenAndReadFailuresInsertNothing) {
  const auto missing = (home_.path() / "missing.db").string();
  // A sound database without the table can be opened, so this fails in the read step and carries
  // the other error code than the missing file does.
  const auto no_table = fixture("empty.db", "CREATE TABLE other (x)");
  // An INTEGER PRIMARY KEY column holds 5 as an integer, not as text, and the import takes that as
  // a read failure and not as an id "5".
  const auto integer_id = fixture("int.db", "CREATE TABLE sync_journal (id INTEGER PRIMARY KEY, table_name TEXT, "
                                            "row_id TEXT, operation TEXT, payload TEXT, created_at TEXT);"
                                            "INSERT INTO sync_journal VALUES (5, 't', '1', 'I', NULL, 'c')");
  // The good row comes first on purpose: the journal must still be empty after the blob in the
  // second row fails, so a partial import would show. A TEXT column keeps a blob as a blob, so the
  // value does reach the reader as one.
  const auto late_bad = fixture("late.db", kTable +
                                               "INSERT INTO sync_journal VALUES ('ok', 't', '1', 'I', NULL, 0, 'c');"
                                               "INSERT INTO sync_journal VALUES ('blob', 't', '2', 'I', x'00ff', 0, "
                                               "'c');");
  const auto not_db = (home_.path() / "notes.txt").string();
  // SQLite reads the header only when the database is first used, so opening this file succeeds
  // and the failure comes from the read. The file must not be empty, because SQLite takes an empty
  // file for an empty database.
  test::write_file(not_db, std::string(4096, 'n'));
  struct Case {
    std::string path, error;  // a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {missing, "IMPORT_OPEN_FAILED: Cannot open '" + missing + "': unable to open database file"},
      {no_table, "IMPORT_READ_FAILED: no such table: sync_journal"},
      {integer_id, "IMPORT_READ_FAILED: …"},
      {late_bad, "IMPORT_READ_FAILED: …"},
      {not_db, "IMPORT_READ_FAILED: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = import(c.path);
    // The mark takes three bytes in UTF-8, so its size is measured and not assumed to be 1.
    // "IMPORT_READ_FAILED: …" has 23 bytes, and the first 20 are compared as the prefix.
    if (c.error.ends_with("…"))
      EXPECT_THAT(got, StartsWith("ERR:" + c.error.substr(0, c.error.size() - std::string("…").size())));
    else
      EXPECT_EQ(got, "ERR:" + c.error);
    // Counted after each file and inside the trace, so a failure names the file that left rows
    // behind.
    EXPECT_EQ(journal_rows(), 0);
  }
  // The loop compared only the prefix for these two files. Here the message must also name the
  // column at fault.
  EXPECT_THAT(import(integer_id), HasSubstr("id"));
  EXPECT_THAT(import(late_bad), HasSubstr("payload"));
  // SQLite creates a missing database when it is opened with the create flag, so the absence of
  // the file shows that the import opens without it.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the import created the file";
}

// A stranger's file is read only when its sync_journal is an ordinary table and every row has the required
// values; anything else is refused before a row is inserted.
TEST_F(Import, OnlyAnOrdinaryTableWithEveryRequiredValueIsRead) {
  ASSERT_TRUE(db::register_sqlite_vec());  // so that the test itself can write a vector table
  const std::string row = "INSERT INTO sync_journal VALUES ('a', 't', '1', 'I', NULL, 0, 'c');";
  struct Case {
    std::string name, sql, error;
  };
  // The trigger names the table in capitals because SQLite ignores case in table names, so the
  // check has to ignore it too. Rows are counted from 1: null_id.db has a complete row first and
  // is refused at row 2. These tables carry no NOT NULL, so the missing values can be stored. In
  // null_time.db payload and synced are NULL as well, yet only created_at is reported, since those
  // two aren't required.
  const std::vector<Case> cases = {
      {"view.db",
       "CREATE TABLE real_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, synced "
       "BOOLEAN, created_at TEXT); INSERT INTO real_journal VALUES ('v', 't', '1', 'I', NULL, 0, 'c');"
       "CREATE VIEW sync_journal AS SELECT * FROM real_journal;",
       "sync_journal is not an ordinary table: it is a view"},
      {"vector.db", "CREATE VIRTUAL TABLE sync_journal USING vec0(embedding float[2]);",
       "sync_journal is not an ordinary table: it is a virtual table"},
      {"trigger.db",
       kTable + row + "CREATE TABLE seen (x); CREATE TRIGGER on_journal AFTER UPDATE ON SYNC_JOURNAL BEGIN INSERT INTO "
                      "seen VALUES (1); END;",
       "sync_journal is not an ordinary table: it has triggers"},
      {"null_id.db",
       "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, synced "
       "BOOLEAN, created_at TEXT);" + row + "INSERT INTO sync_journal VALUES (NULL, 't', 'r', 'o', 'p', 1, 'c');",
       "row 2 of sync_journal has no id"},
      {"null_table.db",
       "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, synced "
       "BOOLEAN, created_at TEXT); INSERT INTO sync_journal VALUES ('a', NULL, 'r', 'o', NULL, NULL, 'c');",
       "row 1 of sync_journal has no table_name"},
      {"null_time.db",
       "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, synced "
       "BOOLEAN, created_at TEXT); INSERT INTO sync_journal VALUES ('a', 't', 'r', 'o', NULL, NULL, NULL);",
       "row 1 of sync_journal has no created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = fixture(c.name, c.sql);
    EXPECT_EQ(import(path), "ERR:IMPORT_READ_FAILED: " + c.error);
    EXPECT_EQ(journal_rows(), 0);
  }
  // The one row that has everything, with a NULL payload, goes in.
  EXPECT_EQ(import(fixture("ok.db", kTable + row)), R"({"imported":1,"skipped":0,"warnings":[]})");
  // quote() gives NULL without quotes for an SQL NULL, but 'NULL' in quotes for a text of that
  // word and '' for an empty text, so the three can't be confused.
  auto payload = pool_.query_value("SELECT quote(payload) FROM sync_journal");
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ((*payload)->as_text(), "NULL");
}

// Rows and bytes are capped as a peer's journal is; past a cap nothing is inserted.
TEST_F(Import, AJournalPastItsCapsIsRefused) {
  // Each row counts 106 bytes: 2 for the id such as "e0", 1 each for table_name, row_id, operation
  // and created_at, and 100 for the payload. The synced value isn't counted.
  std::string rows;
  for (int i = 0; i < 5; ++i) rows += "INSERT INTO sync_journal VALUES ('e" + std::to_string(i) + "', 't', '1', 'I', '" +
                                      std::string(100, 'p') + "', 0, 'c');";
  const auto path = fixture("five.db", kTable + rows);
  auto with = [&](sync::JournalLimits limits) {
    auto r = admin::admin_import_journal(pool_, path, limits);
    return r ? records::to_json(*r) : "ERR:" + r.error().message;
  };
  // One entry past the cap is enough to refuse the file, and the message gives the cap, not the
  // number found.
  EXPECT_EQ(with({.max_rows = 4}), "ERR:IMPORT_READ_FAILED: the journal holds more than 4 entries");
  // The row cap is met exactly here, so the byte cap decides: three rows make 318 bytes, and the
  // fourth brings them to 424, past 400.
  EXPECT_EQ(with({.max_rows = 5, .max_bytes = 400}), "ERR:IMPORT_READ_FAILED: the journal holds more than 400 bytes of entries");
  EXPECT_EQ(journal_rows(), 0);
  // Both caps are inclusive: 5 rows and 530 bytes are exactly what the file holds, and all of it
  // goes in. The earlier refusals left nothing behind, or some of these would count as skipped.
  EXPECT_EQ(with({.max_rows = 5, .max_bytes = 5 * 106}), R"({"imported":5,"skipped":0,"warnings":[]})");
  // The defaults are the peer pull's.
  EXPECT_EQ(sync::JournalLimits{}.max_bytes, admin::kPeerBodyLimit);
}

// Files made to hold the import: each is refused within a few seconds and without taking memory, with the
// reason in words, and nothing is inserted. The structure decides (sqlite_schema and table_xinfo), never
// the text of a CREATE statement, however it is spaced or commented.
TEST_F(Import, AHostileFileIsRefusedQuicklyWithinItsMemory) {
  // The names carry no types so that the same list serves both an ordinary table and the arguments
  // of fts5.
  const std::string columns = "id, table_name, row_id, operation, payload, created_at";
  const std::string real = "CREATE TABLE real_journal (" + columns + "); INSERT INTO real_journal VALUES ('v', 't', '1', 'I', NULL, 'c');";
  // 2·10⁹ rows, each made on demand.
  const std::string endless =
      "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
      "SELECT printf('%d', i) AS id, 't' AS table_name, '1' AS row_id, 'I' AS operation, NULL AS payload, 'c' AS "
      "created_at FROM n;";
  struct Case {
    std::string name, sql, error;
  };
  // The generated column in stored.db is one the import has no use for, and the table is refused
  // all the same. The fts5 files with content= draw their rows from a view, in one case the
  // endless one, so reading the virtual table would run that view.
  const std::vector<Case> cases = {
      // A row whose payload is computed when read: 900 MB. (Written with a small value, then the schema's text
      // is changed, so that writing the file does not compute it.)
      {"generated.db",
       "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT AS "
       "('x'), created_at TEXT); INSERT INTO sync_journal (id, table_name, row_id, operation, created_at) VALUES "
       "('a', 't', '1', 'I', 'c'); PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
       "'(''x'')', '(printf(''%.*c'', 900000000, ''x''))') WHERE name = 'sync_journal';",
       "sync_journal is not an ordinary table: its column payload is generated"},
      {"stored.db",
       "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, payload TEXT, created_at "
       "TEXT, big TEXT AS (printf('%.*c', 900, 'x')) STORED);",
       "sync_journal is not an ordinary table: its column big is generated"},
      {"spaced.db", "CREATE  VIRTUAL TABLE sync_journal USING fts5(" + columns + ");",
       "sync_journal is not an ordinary table: it is a virtual table"},
      {"commented.db", "CREATE /* a journal */ VIRTUAL\nTABLE sync_journal USING fts5(" + columns + ");",
       "sync_journal is not an ordinary table: it is a virtual table"},
      {"fts_view.db",
       real + "CREATE VIEW v AS SELECT rowid, * FROM real_journal; CREATE VIRTUAL TABLE sync_journal USING fts5(" +
           columns + ", content='v', content_rowid='rowid');",
       "sync_journal is not an ordinary table: it is a virtual table"},
      {"fts_endless.db",
       endless + "CREATE VIRTUAL TABLE sync_journal USING fts5(" + columns + ", content='endless');",
       "sync_journal is not an ordinary table: it is a virtual table"},
      {"endless_view.db", endless + "CREATE VIEW sync_journal AS SELECT * FROM endless;",
       "sync_journal is not an ordinary table: it is a view"},
      {"missing_column.db", "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id TEXT, operation TEXT, created_at TEXT);",
       "sync_journal has no column payload"},
  };
  auto peak_kib = [] {
    // ru_maxrss is the highest resident size the process has had so far, in KiB on Linux. It never
    // falls, so one reading after all the cases still shows a peak that has since been freed.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written before the clock starts, so the five seconds cover the import alone.
    const auto path = fixture(c.name, c.sql);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(import(path), "ERR:IMPORT_READ_FAILED: " + c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(journal_rows(), 0);
  }
  // Not a regular file: a FIFO nobody writes to (opening it to read would wait for good) and a folder.
  const auto fifo = home_.path() / "journal.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(import(fifo.string()), "ERR:IMPORT_OPEN_FAILED: Cannot open '" + fifo.string() + "': not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(import(home_.path().string()),
            "ERR:IMPORT_OPEN_FAILED: Cannot open '" + home_.path().string() + "': not a regular file");
  // The limit is 100 MiB. The computed payload of generated.db would take about 878,900 KiB, so
  // evaluating it even once would break the limit.
  EXPECT_LT(peak_kib() - before, 100 * 1024) << "KiB more at the peak";
}

// A journal whose reading takes more of the database's work than its budget is stopped and says why.
TEST_F(Import, AReadPastItsBudgetIsStopped) {
  // The rows are small and few, so it is the budget given below that ends the read, not the size
  // of the journal.
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += "INSERT INTO sync_journal VALUES ('e" + std::to_string(i) + "', 't', '1', 'I', NULL, 0, 'c');";
  const auto path = fixture("many.db", kTable + rows);
  // With 300 rows, 1000 steps leave little more than three for each row.
  auto r = admin::admin_import_journal(pool_, path, {.max_steps = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "IMPORT_READ_FAILED: reading the journal file takes more than 1000 steps of the database");
  // A limit of zero has passed as soon as the read begins, so the outcome doesn't depend on the
  // speed of the machine. The step limit keeps its default, and the message names the limit that
  // was hit.
  auto late = admin::admin_import_journal(pool_, path, {.max_time = std::chrono::milliseconds(0)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "IMPORT_READ_FAILED: reading the journal file takes more than 0 ms");
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Import, TheFileIsOpenedByItsOwnNameAsAnUntrustedReadOnlyDatabase) {
  // "?" and "#" are part of the file's name; read as options they would open another file or change its mode.
  const auto odd = fixture("journal?mode=rwc&vfs=unix#frag.db",
                           kTable + "INSERT INTO sync_journal VALUES ('q', 't', '1', 'I', NULL, 0, 'c');");
  EXPECT_EQ(import(odd), R"({"imported":1,"skipped":0,"warnings":[]})");
  // Had "?" started a list of options, the name would have ended at "journal" and mode=rwc would
  // have created that file.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "journal"));

  // The import hands back only its result, so the connection is opened directly here to ask for
  // its settings.
  auto conn = admin::open_journal_file(odd);
  ASSERT_TRUE(conn) << conn.error().message;
  auto trusted = conn->query_value("PRAGMA trusted_schema");
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ((*trusted)->as_int(), 0);
  // Both start at -1, which neither setting can return, so a call that wrote nothing would fail
  // the checks. The -1 passed as the argument makes SQLite report the setting without changing it.
  int defensive = -1, extensions = -1;
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(extensions, 0);
  auto write = conn->execute("DELETE FROM sync_journal");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message, HasSubstr("readonly"));
  // None of the program's own extensions is on the connection (their code would meet the file's schema).
  for (const char* ours : {"SELECT crsql_site_id()", "SELECT vec_version()"}) {
    auto r = conn->query_value(ours);
    ASSERT_FALSE(r) << ours;
    EXPECT_THAT(r.error().message, HasSubstr("no such function")) << ours;
  }
  // As a C string this path would end at the NUL and name another file, "journal". The NUL is
  // added as a counted character, because a literal would be cut at it.
  auto nul = admin::admin_import_journal(pool_, odd.substr(0, odd.find('?')) + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().message, StartsWith("IMPORT_OPEN_FAILED: Cannot open '"));
}

}  // namespace
}  // namespace zembra
