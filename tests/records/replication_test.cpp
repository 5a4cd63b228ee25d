// Replication records: sync messages and frames, change rows with typed cell values, exchanged
// documents, the journal and the offline queue.
#include <gtest/gtest.h>

#include "db/change_value.h"
#include "records/replication.h"
#include "records/sqlite_memory.h"

namespace zembra {
namespace {

using namespace records;
using db::change_value_to_sql;
using test::MemoryDb;

// Checks how replication records cross two boundaries: JSON text or parsed values on one side,
// SQLite rows on the other. JSON goes in through from_json, from_value or read_sync_frame and
// mostly comes back through to_json, so both the accepted forms and the written form are pinned.
// Rows go from a prepared statement into read_rows or crsql_changes_from_rows, and failures are
// compared as exact text through replication_err. MemoryDb owns a single statement, so a pointer
// from prepare dies at the next prepare; every test finishes with one statement before asking for
// another.
std::string replication_err(const auto& r) { return r ? std::string("(ok)") : r.error().message; }

TEST(SyncPayloadRecord, RoundTripAndMissingMembers) {
  auto p = from_json<SyncPayload>(R"({"org_id":"o","node_id":"n","changes":[]})");
  ASSERT_TRUE(p) << replication_err(p);
  EXPECT_EQ(to_json(*p), R"({"org_id":"o","node_id":"n","changes":[]})");
  // A record is also accepted as an array, matched by position: org_id, node_id, changes. The
  // changes themselves are free JSON, so an object with nested values and a bare 7 both count as
  // entries and survive unchanged.
  auto q = from_json<SyncPayload>(R"(["o","n",[{"table":"t","x":[1,{"y":null}]},7]])");
  ASSERT_TRUE(q) << replication_err(q);
  EXPECT_EQ(q->changes.size(), 2u);
  EXPECT_EQ(to_json(*q), R"({"org_id":"o","node_id":"n","changes":[{"table":"t","x":[1,{"y":null}]},7]})");
  // The column is where the object closes, since only there is a member known to be absent: the
  // text is 14 characters long. With both org_id and node_id absent, org_id is the one reported.
  EXPECT_EQ(replication_err(from_json<SyncPayload>(R"({"changes":[]})")), "missing field `org_id` at line 1 column 14");
  EXPECT_EQ(replication_err(from_json<SyncPayload>(R"({"org_id":"o","node_id":"n"})")), "missing field `changes` at line 1 column 28");
  // The array form has no optional tail here: two elements out of three is a length error, not a
  // missing field.
  EXPECT_EQ(replication_err(from_json<SyncPayload>(R"(["o","n"])")), "invalid length 2, expected struct SyncPayload with 3 elements at line 1 column 9");
  // The rows passed over stand beside the changes: a reader of the set alone (a build before them) skips them.
  const std::string named =
      R"({"org_id":"o","node_id":"n","changes":[],"passed_over":[{"table":"t","pk":"0103","cid":"c","bytes":70}]})";
  auto r = from_json<SyncPayload>(named);
  ASSERT_TRUE(r) << replication_err(r);
  // Reading into SyncPayload and writing again drops passed_over, so whoever needs those rows must
  // take them from the original text.
  EXPECT_EQ(to_json(*r), R"({"org_id":"o","node_id":"n","changes":[]})");
  // The same text is parsed a second time as a free value, and only the passed_over member is
  // converted to typed rows.
  auto v = from_json<nlohmann::json>(named);
  ASSERT_TRUE(v);
  auto passed = from_value<std::vector<PassedOver>>(v->at("passed_over"));
  ASSERT_TRUE(passed) << replication_err(passed);
  EXPECT_EQ(*passed, (std::vector<PassedOver>{{"t", "0103", "c", 70}}));
}

TEST(SyncApplyResultRecord, CarriesOkTheAppliedCountAndTheEpoch) {
  // The initializer order is ok, applied, epoch, held, which is also the order in which the
  // members are written.
  EXPECT_EQ(to_json(SyncApplyResult{true, 0, 12, 7}), R"({"ok":true,"applied":0,"epoch":12,"held":7})");
  // An epoch or held that was left out is written as null, so the reply has the same four members
  // in either case.
  EXPECT_EQ(to_json(SyncApplyResult{true, 0}), R"({"ok":true,"applied":0,"epoch":null,"held":null})");
  auto older = from_json<SyncApplyResult>(R"({"ok":true,"applied":2,"failed":1})");  // an unknown member is skipped
  // This text has neither epoch nor held, and it still reads: those two may be absent.
  ASSERT_TRUE(older);
  EXPECT_EQ(older->applied, 2u);
}

TEST(SyncFrames, FileRequestsAreToldApartByMsgType) {
  auto f = read_sync_frame(R"({"msg_type":"file_request","org_id":"o","source_path":"/s/a.txt","receiver_addr":"10.0.0.2:7"})");
  ASSERT_TRUE(f) << replication_err(f);
  ASSERT_TRUE(std::holds_alternative<FileRequestPayload>(*f));
  EXPECT_EQ(std::get<FileRequestPayload>(*f), (FileRequestPayload{"o", "/s/a.txt", "10.0.0.2:7"}));

  // Unlike the SyncPayload errors, this one carries no line and column, so a comparison must not
  // expect a position for file requests.
  EXPECT_EQ(replication_err(read_sync_frame(R"({"msg_type":"file_request","org_id":"o","source_path":"p"})")),
            "missing field `receiver_addr`");
  // The msg_type member is not part of SyncPayload; it is passed over like other unknown members.
  auto s = read_sync_frame(R"({"msg_type":"sync","org_id":"o","node_id":"n","changes":[]})");
  ASSERT_TRUE(s) << replication_err(s);
  EXPECT_TRUE(std::holds_alternative<SyncPayload>(*s));
  // A frame without msg_type is read as a SyncPayload. The object ends at column 41 and a space
  // follows, so the stray x is at column 43: the whole frame must be one JSON value.
  EXPECT_EQ(replication_err(read_sync_frame(R"({"org_id":"o","node_id":"n","changes":[]} x)")),
            "trailing characters at line 1 column 43");
  // A frame that is not an object also falls to the SyncPayload reader, which is why its name
  // appears in the error.
  EXPECT_EQ(replication_err(read_sync_frame("5")), "invalid type: integer `5`, expected struct SyncPayload at line 1 column 1");
}

// Both tests below start from the same eight rows. The framework builds a new fixture object for
// each test, so a table added by one is not seen by the other.
class ChangeRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The val column has no declared type, so SQLite applies no conversion and each literal keeps
    // its class: 2.0 stays a real, 42 an integer. 1e999 overflows to infinity. The last row puts a
    // wrong class or NULL in the columns around val; 'x' and 2.5 stay as they are even in INTEGER
    // columns because neither converts to an integer without loss.
    db_.exec(
        "CREATE TABLE changes (\"table\", pk BLOB, cid TEXT, val, col_version INTEGER, db_version INTEGER,"
        " site_id BLOB, cl INTEGER, seq INTEGER);"
        "INSERT INTO changes VALUES ('notes', x'01ab', 'body', NULL, 1, 2, x'ff00', 1, 0);"
        "INSERT INTO changes VALUES ('notes', x'02', 'body', 'hello \"x\"', 3, 4, x'', 1, 1);"
        "INSERT INTO changes VALUES ('notes', x'03', 'n', 42, 1, 5, x'aa', 1, 2);"
        "INSERT INTO changes VALUES ('notes', x'04', 'r', 2.0, 1, 5, x'aa', 1, 3);"
        "INSERT INTO changes VALUES ('notes', x'05', 'b', x'00ff10', 1, 5, x'aa', 1, 4);"
        "INSERT INTO changes VALUES ('notes', x'06', 'big', -9223372036854775808, 1, 5, x'aa', 1, 5);"
        "INSERT INTO changes VALUES ('notes', x'07', 'inf', 1e999, 1, 5, x'aa', 1, 6);"
        "INSERT INTO changes VALUES (7, 'text pk', NULL, 0.1, 'x', NULL, 'text', 2.5, NULL);");
  }
  MemoryDb db_;
};

TEST_F(ChangeRows, MembersInByteOrderAndCellsCarriedTyped) {
  // Columns in another order than the members; extra columns are ignored.
  auto* st = db_.prepare("SELECT seq, val, site_id, cl, 'extra' AS other, cid, pk, db_version, col_version, \"table\" "
                         "FROM changes ORDER BY rowid");
  // The rows are copied into values here, before any later prepare finalizes st.
  auto rows = crsql_changes_from_rows(st);
  ASSERT_TRUE(rows) << replication_err(rows);
  std::vector<std::string> written;
  for (const auto& c : *rows) {
    std::string s;
    JsonWriter w(s);
    w.json(c);
    written.push_back(s);
  }
  // Keys are sorted by bytes, so cl comes before col_version. Bytes in pk and site_id become
  // lower-case hex, x'01ab' giving "01ab". A blob in val gets a prefix starting with a zero
  // character to tell it from ordinary text, infinity gets a similar one because JSON has no
  // number for it, and 2.0 keeps its fraction so that it reads back as a real.
  const std::vector<std::string> expected = {
      R"({"cid":"body","cl":1,"col_version":1,"db_version":2,"pk":"01ab","seq":0,"site_id":"ff00","table":"notes","val":null})",
      R"({"cid":"body","cl":1,"col_version":3,"db_version":4,"pk":"02","seq":1,"site_id":"","table":"notes","val":"hello \"x\""})",
      R"({"cid":"n","cl":1,"col_version":1,"db_version":5,"pk":"03","seq":2,"site_id":"aa","table":"notes","val":42})",
      R"({"cid":"r","cl":1,"col_version":1,"db_version":5,"pk":"04","seq":3,"site_id":"aa","table":"notes","val":2.0})",
      R"({"cid":"b","cl":1,"col_version":1,"db_version":5,"pk":"05","seq":4,"site_id":"aa","table":"notes","val":"\u0000blob:00ff10"})",
      R"({"cid":"big","cl":1,"col_version":1,"db_version":5,"pk":"06","seq":5,"site_id":"aa","table":"notes","val":-9223372036854775808})",
      R"({"cid":"inf","cl":1,"col_version":1,"db_version":5,"pk":"07","seq":6,"site_id":"aa","table":"notes","val":"\u0000real:inf"})",
      // Unreadable columns take "", 0 (text in an integer column, a real in one, text where bytes are read).
      R"({"cid":"","cl":0,"col_version":0,"db_version":0,"pk":"","seq":0,"site_id":"","table":"","val":0.1})",
  };
  EXPECT_EQ(written, expected);
}

TEST_F(ChangeRows, CellValuesTravelAndComeBackWithTheirOwnStorageClass) {
  // All rows must be in memory before the loop, because each prepare inside it finalizes the
  // statement they came from.
  auto rows = crsql_changes_from_rows(db_.prepare("SELECT * FROM changes ORDER BY rowid"));
  ASSERT_TRUE(rows);
  // Through the wire: written, read back as a free value, then bound on the receiving side.
  db_.exec("CREATE TABLE received (v)");
  for (const auto& c : *rows) {
    std::string text;
    JsonWriter w(text);
    w.json(c);
    auto back = from_json<nlohmann::json>(text);
    ASSERT_TRUE(back) << text;
    // Rows go in one by one in source order, so received gets rowids 1 to 8 that match those of
    // changes. The final join depends on this.
    auto* ins = db_.prepare("INSERT INTO received (v) VALUES (?1)");
    const db::Value v = change_value_to_sql((*back)["val"]);
    // The bind call must follow the storage class of v; binding an integer as a double, say, would
    // store a different class. SQLITE_TRANSIENT makes SQLite copy text and bytes, which v owns
    // only until the end of this pass.
    if (v.is_null()) sqlite3_bind_null(ins, 1);
    else if (v.is_int()) sqlite3_bind_int64(ins, 1, v.as_int());
    else if (v.is_real()) sqlite3_bind_double(ins, 1, v.as_real());
    else if (v.is_text()) sqlite3_bind_text(ins, 1, v.as_text().c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_blob(ins, 1, v.as_blob().data(), static_cast<int>(v.as_blob().size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
  }
  // IS treats two NULLs as equal, where = would yield NULL and lose the first row. The typeof test
  // is needed as well, since SQLite considers 2 and 2.0 equal.
  auto* cmp = db_.prepare(
      "SELECT COUNT(*) FROM changes c JOIN received r ON r.rowid = c.rowid "
      "WHERE typeof(c.val) = typeof(r.v) AND (c.val IS r.v)");
  ASSERT_EQ(sqlite3_step(cmp), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(cmp, 0), 8);
}

TEST(ChangeValues, WhatEachJsonFormBindsAs) {
  EXPECT_TRUE(change_value_to_sql(nullptr).is_null());
  // JSON forms with no matching cell class, here booleans, arrays and objects, bind as NULL
  // instead of failing.
  EXPECT_TRUE(change_value_to_sql(true).is_null());
  EXPECT_TRUE(change_value_to_sql(nlohmann::json::array()).is_null());
  EXPECT_TRUE(change_value_to_sql(nlohmann::json::object()).is_null());
  EXPECT_EQ(change_value_to_sql("plain").as_text(), "plain");
  EXPECT_EQ(change_value_to_sql("blob:00").as_text(), "blob:00");  // untagged text stays text
  // The length is given because a plain literal would end at its leading zero: one zero, five
  // characters of "blob:" and two of "zz" make 8. The tag is recognised but zz is not hex, so the
  // result is NULL, not text.
  EXPECT_TRUE(change_value_to_sql(std::string("\0blob:zz", 8)).is_null());
  // A tag with no digits after it is an empty blob, which must stay distinct from NULL.
  EXPECT_EQ(change_value_to_sql(std::string("\0blob:", 6)).as_blob().size(), 0u);
  EXPECT_TRUE(change_value_to_sql(std::string("\0blob:", 6)).is_blob());
  EXPECT_EQ(change_value_to_sql(std::string("\0real:-inf", 10)).as_real(), -HUGE_VAL);
  // The JSON number type decides, not the numeric value: 7 is an integer and 7.0 a real.
  EXPECT_TRUE(change_value_to_sql(7).is_int());
  EXPECT_TRUE(change_value_to_sql(7.0).is_real());
}

TEST(RemoteDocuments, ListArgumentAndReply) {
  // Three accepted shapes in one list: an object with explicit nulls, an object without size_bytes
  // and hash_blake3 but with an unknown member, and an array by position.
  auto docs = from_value<std::vector<RemoteDocument>>(nlohmann::json::parse(R"([
    {"node_id":"n","entity_id":"e1","updated_at_ms":1700000000000,"size_bytes":null,"hash_blake3":null,
     "source":"connector:c1","external_id":"a/b.txt","title":"B","content":"text"},
    {"node_id":"n","entity_id":"e2","updated_at_ms":5,"source":"s","external_id":"x","title":"T","content":"","extra":1},
    ["n","e3",6,12,"abc","s","y","T3","c3"]])"));
  ASSERT_TRUE(docs) << replication_err(docs);
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].size_bytes, std::nullopt);
  EXPECT_EQ((*docs)[1].size_bytes, std::nullopt);
  EXPECT_EQ((*docs)[2].size_bytes, 12u);
  // The absent optional members return as null, and the unknown extra is gone.
  EXPECT_EQ(to_json((*docs)[1]),
            R"({"node_id":"n","entity_id":"e2","updated_at_ms":5,"size_bytes":null,"hash_blake3":null,)"
            R"("source":"s","external_id":"x","title":"T","content":""})");

  // Each case holds a single faulty document. The expected texts have no line or column, as
  // from_value works on an already parsed value.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"([{"node_id":"n","entity_id":"e","updated_at_ms":-1,"source":"s","external_id":"x","title":"t","content":"c"}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"node_id":"n","entity_id":"e","updated_at_ms":1.5,"source":"s","external_id":"x","title":"t","content":"c"}])",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([{"node_id":"n","entity_id":"e","updated_at_ms":1,"source":"s","external_id":"x","title":"t"}])",
       "missing field `content`"},
  };
  for (const auto& b : bad) EXPECT_EQ(replication_err(from_value<std::vector<RemoteDocument>>(nlohmann::json::parse(b.json))), b.error);
}

TEST(Journal, EntriesFromTextAndStrictRows) {
  auto list = from_json<std::vector<JournalEntry>>(
      R"([{"id":"1","table_name":"t","row_id":"r","operation":"AUTHORITY_UPDATE","payload":null,"created_at":"c"},
          ["2","t","r","INSERT","{\"a\":1}","c"]])");
  ASSERT_TRUE(list) << replication_err(list);
  EXPECT_EQ((*list)[0].payload, std::nullopt);
  // The payload stays a string even though its content is JSON; it is not parsed into a value.
  EXPECT_EQ((*list)[1].payload, "{\"a\":1}");
  EXPECT_FALSE(from_json<std::vector<JournalEntry>>(R"([{"id":"1"}])"));

  MemoryDb db;
  // row_id is declared without a type on purpose of the later insert: a TEXT column would turn 2
  // into '2' and the strict reader would accept it.
  db.exec(
      "CREATE TABLE sync_journal (id TEXT, table_name TEXT, row_id, operation TEXT, payload TEXT, created_at TEXT);"
      "INSERT INTO sync_journal VALUES ('a', 't', '1', 'UPDATE', NULL, '2026-01-01 00:00:00');");
  auto rows = read_rows<JournalEntry>(db.prepare("SELECT * FROM sync_journal"));
  ASSERT_TRUE(rows) << replication_err(rows);
  EXPECT_EQ(rows->at(0), (JournalEntry{"a", "t", "1", "UPDATE", std::nullopt, "2026-01-01 00:00:00"}));
  db.exec("INSERT INTO sync_journal VALUES ('b', 't', 2, 'UPDATE', NULL, 'c')");  // integer row id
  // Sorting by id puts the good row 'a' first, so the error shows that one bad row fails the whole
  // read. Indexes count from 0, making row_id 2.
  auto bad = read_rows<JournalEntry>(db.prepare("SELECT * FROM sync_journal ORDER BY id"));
  EXPECT_EQ(replication_err(bad), "Invalid column type Integer at index: 2, name: row_id");
}

TEST(OfflineQueue, RowsAreReadLeniently) {
  MemoryDb db;
  // The untyped columns let the second row keep text in id and retry_count and an integer in
  // operation.
  db.exec(
      "CREATE TABLE offline_queue (id, op_type TEXT, operation, created_at TEXT, retry_count);"
      "INSERT INTO offline_queue VALUES (1, 'config_write', '{}', 'c1', NULL);"
      "INSERT INTO offline_queue VALUES ('two', 'chat_write', 5, 'c2', 'x');");
  auto rows = read_rows<OfflineOperation>(
      db.prepare("SELECT id, op_type, operation, created_at, retry_count FROM offline_queue ORDER BY rowid"));
  ASSERT_TRUE(rows) << replication_err(rows);
  EXPECT_EQ(rows->at(0), (OfflineOperation{1, "config_write", "{}", "c1", 0}));
  // A value of the wrong class becomes the empty value of its field and the row is kept: 'two'
  // gives 0, and the integer 5 gives "" and not "5".
  EXPECT_EQ(rows->at(1), (OfflineOperation{0, "chat_write", "", "c2", 0}));
}

}  // namespace
}  // namespace zembra
