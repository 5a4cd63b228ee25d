// Connector records: the lenient connector row, replies to the UI without NAS passwords, the creation
// argument, NAS credentials, and the Drive and backend replies.
#include <gtest/gtest.h>

#include "records/connectors.h"
#include "records/sqlite_memory.h"

namespace zembra {
namespace {

using namespace records;
using test::MemoryDb;

// Checks how stored connector rows, command arguments and service replies become records, and what
// the UI gets back. The row tests insert into a table made by the fixture, read it with read_all()
// and compare fields or the JSON from to_json(). The other tests need no database: they give JSON
// text to from_json() or parsed values to from_value(). Errors are compared as whole strings
// through connector_err(), which yields "(ok)" for a success, so an unexpected success shows up as
// a mismatch.
std::string connector_err(const auto& r) { return r ? std::string("(ok)") : r.error().message; }

class ConnectorRows : public ::testing::Test {
 protected:
  // Columns that tests fill with a wrong storage class (id, credentials_json, sync_status,
  // retry_count) have no declared type. SQLite would turn the integer 5 into the text '5' in a
  // TEXT column, and the cases for integers where text is read would then test nothing.
  void SetUp() override {
    // The columns of the connectors table, without its checks, so that odd stored values can be tried.
    db_.exec(
        "CREATE TABLE connectors (id, connector_type TEXT, display_name TEXT, credentials_json, root_path TEXT,"
        " sync_status, last_full_sync_at TEXT, last_sync_error TEXT, retry_count, next_retry_at TEXT,"
        " created_at TEXT, updated_at TEXT)");
  }
  // Returns rows in insertion order, so rows[k] is the k-th INSERT. A failed read is recorded as a
  // non-fatal failure and gives an empty vector; callers must assert the size before indexing.
  std::vector<Connector> read_all() {
    auto rows = read_rows<Connector>(db_.prepare("SELECT * FROM connectors ORDER BY rowid"));
    EXPECT_TRUE(rows) << connector_err(rows);
    return rows ? *rows : std::vector<Connector>{};
  }
  MemoryDb db_;
};

// One odd cell must not fail the row or the list: all five rows are read, and each cell of the
// wrong type takes its fallback.
TEST_F(ConnectorRows, SyncStatusFallsBackToPendingAndOtherColumnsToEmpty) {
  db_.exec(
      "INSERT INTO connectors VALUES ('a','gdrive','Drive',NULL,'folder1','COMPLETE','t1',NULL,2,NULL,'c','u');"
      "INSERT INTO connectors VALUES ('b','nas_smb','NAS','{}','\\\\srv\\share','syncing',NULL,'boom',NULL,NULL,'c','u');"
      "INSERT INTO connectors VALUES ('c','gdrive','D',NULL,'r',NULL,NULL,NULL,'x',NULL,'c','u');"
      "INSERT INTO connectors VALUES (5,'gdrive','D',7,'r',3,NULL,NULL,1.5,NULL,'c','u');"
      "INSERT INTO connectors VALUES ('e','gdrive','D',NULL,'r','INCOMPLETE',NULL,NULL,0,'n','c','u');");
  auto rows = read_all();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].sync_status, ConnectorSyncStatus::Complete);
  EXPECT_EQ(rows[0].retry_count, 2);
  EXPECT_EQ(rows[1].sync_status, ConnectorSyncStatus::Pending);  // case matters
  EXPECT_EQ(rows[1].retry_count, 0);                              // NULL
  EXPECT_EQ(rows[2].sync_status, ConnectorSyncStatus::Pending);  // NULL
  EXPECT_EQ(rows[2].retry_count, 0);                              // text
  EXPECT_EQ(rows[3].id, "");                                      // integer where text is read
  // The stored integer 7 is not text, so the optional column reads as absent.
  EXPECT_EQ(rows[3].credentials_json, std::nullopt);
  EXPECT_EQ(rows[3].sync_status, ConnectorSyncStatus::Pending);
  // The stored 1.5 is not truncated to 1; a real falls back to 0 just as text does.
  EXPECT_EQ(rows[3].retry_count, 0);
  EXPECT_EQ(rows[4].sync_status, ConnectorSyncStatus::Incomplete);
  // Writing gives the status its stored upper-case text again and spells absent optionals as null.
  EXPECT_EQ(to_json(rows[0]),
            R"({"id":"a","connector_type":"gdrive","display_name":"Drive","credentials_json":null,"root_path":"folder1",)"
            R"("sync_status":"COMPLETE","last_full_sync_at":"t1","last_sync_error":null,"retry_count":2,)"
            R"("next_retry_at":null,"created_at":"c","updated_at":"u"})");
}

TEST_F(ConnectorRows, NasPasswordNeverReachesTheUi) {
  // Three shapes of stored credentials: an object, the array form with the password at index 3,
  // and text that is not JSON at all.
  db_.exec(
      "INSERT INTO connectors VALUES ('n','nas_smb','NAS',"
      " '{\"host\":\"srv\",\"share\":\"docs\",\"username\":\"u\",\"password\":\"ENC:0011\",\"domain\":null}',"
      " 'r','PENDING',NULL,NULL,0,NULL,'c','u');"
      "INSERT INTO connectors VALUES ('m','nas_smb','NAS', '[\"srv\",\"docs\",\"u\",\"hunter2\",null,\"sub\"]',"
      " 'r','PENDING',NULL,NULL,0,NULL,'c','u');"
      "INSERT INTO connectors VALUES ('x','nas_smb','NAS', 'password=hunter2', 'r','PENDING',NULL,NULL,0,NULL,'c','u');");
  auto rows = read_all();
  ASSERT_EQ(rows.size(), 3u);
  // The stored text stays as it is for the connector code.
  EXPECT_NE(rows[0].credentials_json->text.find("ENC:0011"), std::string::npos);
  // Masking happens on writing, so the whole list is serialized here just as a reply would be.
  const std::string reply = to_json(rows);
  EXPECT_EQ(reply.find("ENC:0011"), std::string::npos);
  EXPECT_EQ(reply.find("hunter2"), std::string::npos);
  // credentials_json is itself a string holding JSON. Parsing the reply removes the outer
  // escaping, so the inner text can be compared exactly.
  auto parsed = nlohmann::json::parse(reply);
  // Members keep their stored order. A detour through a key-sorted JSON object would put domain
  // first.
  EXPECT_EQ(parsed[0]["credentials_json"],
            R"({"host":"srv","share":"docs","username":"u","password":"********","domain":null})");
  // Only index 3 is replaced; the null and the extra sixth element stay.
  EXPECT_EQ(parsed[1]["credentials_json"], R"(["srv","docs","u","********",null,"sub"])");
  // No password can be located in text that does not parse, so the whole text is masked.
  EXPECT_EQ(parsed[2]["credentials_json"], "********");
  // Credentials without a password pass through.
  EXPECT_EQ(redact_credentials(R"({"folder":"x"})"), R"({"folder":"x"})");
}

TEST(ConnectorArguments, CreateParamsAndNasCredentials) {
  // credentials_json is left out here and reads as absent, while the missing root_path below is an
  // error.
  auto p = from_value<CreateConnectorParams>(
      nlohmann::json::parse(R"({"id":"c1","connector_type":"gdrive","display_name":"D","root_path":"f"})"));
  ASSERT_TRUE(p) << connector_err(p);
  EXPECT_EQ(p->credentials_json, std::nullopt);
  EXPECT_EQ(connector_err(from_value<CreateConnectorParams>(
                nlohmann::json::parse(R"({"id":"c1","connector_type":"gdrive","display_name":"D"})"))),
            "missing field `root_path`");

  auto n = from_json<NasCredentials>(R"({"host":"h","share":"s","username":"u","password":"p"})");
  ASSERT_TRUE(n) << connector_err(n);
  EXPECT_EQ(n->domain, std::nullopt);
  // The text reader adds a position, which from_value() above cannot. Column 39 is the closing
  // brace, where the reader first knows that password is missing.
  EXPECT_EQ(connector_err(from_json<NasCredentials>(R"({"host":"h","share":"s","username":"u"})")),
            "missing field `password` at line 1 column 39");
}

TEST(DriveReplies, ListingTokenStatusAndFolder) {
  // The kind keys are undeclared and skipped at both levels, and a missing nextPageToken reads as
  // absent.
  auto page = from_json<FileListResponse>(
      R"({"kind":"drive#fileList","files":[{"kind":"drive#file","id":"1","name":"a.pdf","mimeType":"application/pdf"}]})");
  ASSERT_TRUE(page) << connector_err(page);
  EXPECT_EQ(page->files.size(), 1u);
  EXPECT_EQ(page->nextPageToken, std::nullopt);
  // One incomplete file fails the whole page. Column 68 is the closing brace of the second file,
  // the one without mimeType.
  EXPECT_EQ(connector_err(from_json<FileListResponse>(R"({"files":[{"id":"1","name":"a","mimeType":"t"},{"id":"2","name":"b"}],"nextPageToken":"n"})")),
            "missing field `mimeType` at line 1 column 68");

  // Both fields are optional and error is undeclared, so an error reply still reads successfully.
  // Code using the record has to look at access_token, not just at the result.
  auto tok = from_json<TokenResponse>(R"({"error":"not connected"})");
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->access_token, std::nullopt);
  EXPECT_EQ(tok->expires_at, std::nullopt);
  // expires_at takes whole numbers; a fraction is refused, not rounded.
  EXPECT_FALSE(from_json<TokenResponse>(R"({"access_token":"t","expires_at":1.5})"));

  auto st = from_json<StatusResponse>(R"({"data":{"drive":{"connected":false}}})");
  ASSERT_TRUE(st) << connector_err(st);
  // data and drive are optional layers around the required connected, so each must be present
  // before it is dereferenced.
  EXPECT_FALSE(st->data->drive->connected);
  EXPECT_EQ(st->data->drive->accountEmail, std::nullopt);
  // A null data and a missing data give the same record.
  EXPECT_EQ(from_json<StatusResponse>(R"({"data":null})")->data, std::nullopt);
  EXPECT_EQ(from_json<StatusResponse>("{}")->data, std::nullopt);
  // Column 39 closes the drive object: the error belongs to the inner record, although drive
  // itself could have been left out.
  EXPECT_EQ(connector_err(from_json<StatusResponse>(R"({"data":{"drive":{"accountEmail":"a@b"}}})")),
            "missing field `connected` at line 1 column 39");

  EXPECT_EQ(from_json<FolderResponse>(R"({"folder":{"id":"F"}})")->folder->id, "F");
  // An empty array is taken as the array form with its first element missing, not as a wrong type.
  EXPECT_EQ(connector_err(from_json<Folder>("[]")), "invalid length 0, expected struct Folder with 1 element at line 1 column 2");
  EXPECT_EQ(to_json(GdriveConnectionStatus{false, std::nullopt}), R"({"connected":false,"email":null})");
  EXPECT_EQ(from_json<AuthUrlResponse>(R"({"url":"https://x"})")->url, "https://x");
}

// Args may hold JSON null, which counts as a value here; leaving the key out is still an error, as
// the check after the loop shows.
TEST(ToolCalls, ArgsIsAnyJsonValue) {
  for (const char* args : {R"({"q":"x"})", R"("text")", "3", "null", "[1,2]"}) {
    auto t = from_json<ToolCall>(std::string(R"({"id":"web_search","args":)") + args + "}");
    ASSERT_TRUE(t) << args << ": " << connector_err(t);
    EXPECT_EQ(t->args, nlohmann::json::parse(args));
  }
  EXPECT_FALSE(from_json<ToolCall>(R"({"id":"x"})"));
  EXPECT_FALSE(from_json<ToolCall>(R"("x")"));
}

}  // namespace
}  // namespace zembra
