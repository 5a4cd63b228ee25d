// The connector registry and its command bodies on a real migrated SQLCipher database: the statements'
// effects and edge cases, the sealed NAS password and the redacted replies.
#include "connectors/registry.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/sealing.h"
#include "connectors/nas.h"
#include "connector_fixture.h"
#include "records/record.h"
#include "vault/connector_documents.h"

namespace zembra::connectors {
namespace {

using records::ConnectorSyncStatus;

// Drives the registry's functions on a real database and checks both what they return and, through
// plain SQL, what they left in the tables. Most cases are named lambdas in one table; the loop
// after it empties the tables before each, so cases can reuse ids such as "a". Statements made to
// fail by a trigger, and the NAS password's way through create, storage and replies, have tests of
// their own.
class Registry : public test::ConnectorDb {};

// The defaults make a NAS connector without credentials, so a case spells out only what it is
// about. The fixed display name is what the duplicate-id case looks for afterwards.
CreateConnectorParams params(std::string id, std::string type = "nas_smb",
                             std::optional<std::string> credentials = std::nullopt) {
  return {std::move(id), std::move(type), "My share", std::move(credentials), "//nas/docs"};
}

// All cases run inside one test body. A failed ASSERT returns only from its own lambda, so the
// cases after it still run.
TEST_F(Registry, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> check;
  };
  const std::vector<Case> cases = {
      {"a type other than the two exact texts is refused and nothing is written",
       [](Registry& t) {
         // Wrong case, a mere prefix and a trailing blank: the match neither folds case nor trims.
         for (const char* type : {"GDRIVE", "nas", "Gdrive", "nas_smb "}) {
           auto r = connector_create(t.pool, params("x", type));
           ASSERT_FALSE(r);
           EXPECT_EQ(r.error().message, std::string("Unknown connector_type: ") + type);
         }
         EXPECT_EQ(t.text("SELECT COUNT(*) FROM connectors"), "0");
       }},
      {"a fresh connector reads back as the table filled it in",
       [](Registry& t) {
         auto c = connector_create(t.pool, params("a", "gdrive"));
         ASSERT_TRUE(c) << c.error().message;
         EXPECT_EQ(c->sync_status, ConnectorSyncStatus::Pending);
         EXPECT_EQ(c->retry_count, 0);
         // Any one of the four optionals being set makes the whole expression true and fails the
         // check.
         EXPECT_FALSE(c->credentials_json || c->last_full_sync_at || c->last_sync_error || c->next_retry_at);
         EXPECT_EQ(c->created_at, c->updated_at);
         // The NULL test is made in SQL, where an empty string stored in place of NULL would
         // answer 0.
         EXPECT_EQ(t.text("SELECT credentials_json IS NULL FROM connectors WHERE id = 'a'"), "1");
       }},
      {"credentials that are not JSON are stored as given",
       [](Registry& t) {
         // The lone brace cannot be parsed, so sealing has no password to find, and the create
         // must still succeed.
         ASSERT_TRUE(connector_create(t.pool, params("a", "nas_smb", "not json {")));
         EXPECT_EQ(t.text("SELECT credentials_json FROM connectors WHERE id = 'a'"), "not json {");
       }},
      {"a duplicate id fails with the primary-key text and the first row stays",
       [](Registry& t) {
         ASSERT_TRUE(connector_create(t.pool, params("a")));
         // Type, name and root all differ from the first row, so an insert that replaced or merged
         // would show in the two row checks below.
         auto second = connector_create(t.pool, {"a", "gdrive", "Other", std::nullopt, "root"});
         ASSERT_FALSE(second);
         EXPECT_EQ(second.error().message, "UNIQUE constraint failed: connectors.id");
         EXPECT_EQ(t.row("a").display_name, "My share");
         EXPECT_EQ(t.row("a").connector_type, "nas_smb");
       }},
      {"a row gone between the insert and the read-back",
       [](Registry& t) {
         // The hook runs after the insert and before the read-back, and removes the row just
         // written.
         set_after_insert_hook([&t] { (void)delete_connector(t.pool, "a"); });
         auto r = connector_create(t.pool, params("a"));
         // Cleared before the assertions: a failing ASSERT would leave the lambda with the hook
         // still set, and it would go on deleting row "a" in later cases.
         set_after_insert_hook({});
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message, "Connector not found after insert");
       }},
      {"get, delete and reset of an id without a row",
       [](Registry& t) {
         auto got = get_connector(t.pool, "ghost");
         ASSERT_TRUE(got);
         // There are two layers: the outer result says the query worked, the inner optional is
         // empty because no row matched. A missing id is not an error here.
         EXPECT_FALSE(*got);
         auto reset = connector_reset(t.pool, "ghost");
         ASSERT_TRUE(reset);
         // The reply is the same whether or not a row matched, so it does not prove the connector
         // exists. The count below shows that reset inserts nothing.
         EXPECT_EQ(records::to_json(*reset), R"({"id":"ghost","sync_status":"PENDING"})");
         EXPECT_EQ(t.text("SELECT COUNT(*) FROM connectors"), "0");
         t.add("once");
         EXPECT_EQ(delete_connector(t.pool, "once").value(), true);
         EXPECT_EQ(delete_connector(t.pool, "once").value(), false);
       }},
      {"reset of a FAILED row with four retries",
       [](Registry& t) {
         t.add("a");
         // Fills every field that reset must clear, and also the last full sync time, which must
         // survive it.
         t.set("a", "sync_status = 'FAILED', retry_count = 4, last_sync_error = 'x', "
                    "last_full_sync_at = '2024-05-01 10:20:30', next_retry_at = '2024-05-01 11:00:00'");
         ASSERT_TRUE(connector_reset(t.pool, "a"));
         const auto c = t.row("a");
         EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Pending);
         EXPECT_EQ(c.retry_count, 0);
         EXPECT_FALSE(c.last_sync_error || c.next_retry_at);
         EXPECT_EQ(c.last_full_sync_at, "2024-05-01 10:20:30");
       }},
      {"mark_incomplete with no delay is due at once; three calls add three",
       [](Registry& t) {
         t.add("a");
         // Starting from 2 shows that each call adds to the stored count: 2 + 3 = 5.
         t.set("a", "retry_count = 2");
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(mark_incomplete(t.pool, "e" + std::to_string(i), 0, "a"));
         const auto c = t.row("a");
         EXPECT_EQ(c.retry_count, 5);
         EXPECT_EQ(c.last_sync_error, "e2");
         auto due = list_due_retry(t.pool);
         ASSERT_TRUE(due);
         ASSERT_EQ(due->size(), 1u);
         EXPECT_EQ(due->front().id, "a");
       }},
      {"the due list: this second is due, the next is not, no time never, earlier first",
       [](Registry& t) {
         for (const char* id : {"now", "later", "none_inc", "none_failed", "old_failed", "older"}) t.add(id);
         t.set("none_inc", "sync_status = 'INCOMPLETE'");
         t.set("none_failed", "sync_status = 'FAILED'");
         // A FAILED row is due as well once it has a retry time in the past; the status alone does
         // not keep it out.
         t.set("old_failed", "sync_status = 'FAILED', next_retry_at = datetime('now', '-5 seconds')");
         t.set("older", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '-1 hours')");
         std::vector<std::string> ids;
         for (int attempt = 0; attempt < 5; ++attempt) {  // again when the second turned meanwhile
           // datetime('now') has whole seconds. The same text before and after proves that the
           // writes and the query fell within one second; otherwise "later" might already be due.
           // If all five attempts straddle a second, ids stays empty and the comparison fails.
           const std::string before = t.text("SELECT datetime('now')");
           t.set("now", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now')");
           t.set("later", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '+1 seconds')");
           auto due = list_due_retry(t.pool);
           ASSERT_TRUE(due);
           if (t.text("SELECT datetime('now')") != before) continue;
           ids.clear();
           for (const auto& c : *due) ids.push_back(c.id);
           break;
         }
         // Retry times of one hour ago, five seconds ago and now, in that order, which is not the
         // order the rows were added in.
         EXPECT_EQ(ids, (std::vector<std::string>{"older", "old_failed", "now"}));
       }},
      {"mark_failed keeps the retry count and clears the retry time",
       [](Registry& t) {
         t.add("a");
         // Leaves a count of 1 and a retry time 300 seconds ahead, so the checks can tell what
         // mark_failed keeps from what it clears.
         ASSERT_TRUE(mark_incomplete(t.pool, "first", 300, "a"));
         ASSERT_TRUE(mark_failed(t.pool, "SMB_AUTH_FAILED", "a"));
         const auto c = t.row("a");
         EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Failed);
         EXPECT_EQ(c.retry_count, 1);
         EXPECT_FALSE(c.next_retry_at);
         EXPECT_EQ(c.last_sync_error, "SMB_AUTH_FAILED");
       }},
      {"mark_syncing keeps the retry state, mark_complete clears it",
       [](Registry& t) {
         t.add("a");
         ASSERT_TRUE(mark_incomplete(t.pool, "first", 300, "a"));
         ASSERT_TRUE(mark_syncing(t.pool, "a"));
         auto c = t.row("a");
         EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Syncing);
         EXPECT_EQ(c.retry_count, 1);
         EXPECT_TRUE(c.next_retry_at);
         // The old error goes as soon as a run starts, while the count and the retry time stay
         // until it completes.
         EXPECT_FALSE(c.last_sync_error);
         ASSERT_TRUE(mark_complete(t.pool, "a", "2024-05-01 10:20:30"));
         c = t.row("a");
         EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Complete);
         EXPECT_EQ(c.retry_count, 0);
         EXPECT_FALSE(c.next_retry_at);
         EXPECT_EQ(c.last_full_sync_at, "2024-05-01 10:20:30");  // the threshold the run reported
         // A run without a threshold (a file failed) keeps the stored one.
         ASSERT_TRUE(mark_syncing(t.pool, "a"));
         ASSERT_TRUE(mark_complete(t.pool, "a"));
         EXPECT_EQ(t.row("a").last_full_sync_at, "2024-05-01 10:20:30");
       }},
      {"deleting a connector takes what it pulled out of the vault, and only that",
       [](Registry& t) {
         const VaultIndex vault = vault::connector_vault_index();
         t.add("a");
         t.add("b");
         // Both connectors hold the same file path, so only the connector id in the source tells
         // their documents apart.
         for (const char* id : {"a", "b"})
           ASSERT_TRUE(upsert_connector_document(
               t.pool, vault, {id, "f.txt", "f.txt", std::string("Minutes of the meeting held by ") + id + " on Monday."}));
         ASSERT_TRUE(delete_connector(t.pool, "a", vault).value());
         EXPECT_EQ(t.text("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:a'"), "0");
         // The two tables are treated differently: the vault_documents row is removed, while the
         // documents row stays and is flagged as deleted.
         EXPECT_EQ(t.text("SELECT is_deleted FROM documents WHERE source_path = 'connector:a/f.txt'"), "1");
         EXPECT_EQ(t.text("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:b'"), "1");
         EXPECT_EQ(t.text("SELECT is_deleted FROM documents WHERE source_path = 'connector:b/f.txt'"), "0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case rather than after it, so one that stopped early leaves nothing for
    // the next.
    sql("DELETE FROM connectors");
    sql("DELETE FROM vault_documents");
    sql("DELETE FROM documents");
    c.check(*this);
  }
}

TEST_F(Registry, AStatementThatFailsGivesTheDatabaseText) {
  // The trigger aborts every UPDATE on the table with a chosen text. Inserts do not fire it, so
  // the row can still be added afterwards.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON connectors BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  add("a");
  EXPECT_EQ(mark_failed(pool, "x", "a").error().message, "database is locked");
  EXPECT_EQ(connector_reset(pool, "a").error().message, "database is locked");
}

TEST_F(Registry, TheNasPasswordIsSealedAtRestAndNeverInAReply) {
  // The stored text is later opened and compared with this string as a whole, so sealing and
  // opening must also preserve the key order and the null domain.
  const std::string creds = R"({"host":"nas","share":"docs","username":"me","password":"hunter2-secret","domain":null})";
  auto c = connector_create(pool, params("a", "nas_smb", creds));
  ASSERT_TRUE(c) << c.error().message;
  const std::string stored = text("SELECT credentials_json FROM connectors WHERE id = 'a'");
  EXPECT_EQ(stored.find("hunter2-secret"), std::string::npos);
  EXPECT_NE(stored.find("\"password\":\"ENC:"), std::string::npos);
  EXPECT_EQ(config::open_credentials_json(stored).value(), creds);  // what the NAS walk reads

  // Create, list and get each build their reply separately, so each is checked for leaks.
  for (const std::string& reply : {records::to_json(*c), records::to_json(list_connectors(pool).value()),
                                   records::to_json(*get_connector(pool, "a").value())}) {
    EXPECT_EQ(reply.find("hunter2-secret"), std::string::npos) << reply;
    // The sealed form must stay out of replies too, not just the plain password.
    EXPECT_EQ(reply.find("ENC:"), std::string::npos) << reply;
    // Requires the marker to be present, since a reply that simply dropped the credentials would
    // pass the two checks above.
    EXPECT_NE(reply.find(std::string(records::kRedactedPassword)), std::string::npos) << reply;
  }
  // The twelve keys in order.
  const auto j = records::to_ordered_value(*c);
  // Keys are collected in iteration order, so one comparison catches a missing, an extra or a
  // moved key.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "connector_type", "display_name", "credentials_json", "root_path",
                                            "sync_status", "last_full_sync_at", "last_sync_error", "retry_count",
                                            "next_retry_at", "created_at", "updated_at"}));
}

// A password of another type could be neither sealed nor read: refused, with a message that does not
// repeat it, and nothing stored; the walk's reading of an older row says the same.
TEST_F(Registry, ANasPasswordThatIsNoTextIsRefusedWithoutItsValue) {
  // A number, an object and a list, the last inside credentials written as an array with the
  // password in fourth place. All hold the same digits, so one search covers every form.
  const std::string forms[] = {
      R"({"host":"nas","share":"docs","username":"me","password":73918462})",
      R"({"host":"nas","share":"docs","username":"me","password":{"pin":"73918462"}})",
      R"(["nas","docs","me",[73918462],null,null])",
  };
  for (const std::string& creds : forms) {
    // The same id serves each round, because a refused create leaves no row to collide with.
    auto c = connector_create(pool, params("a", "nas_smb", creds));
    ASSERT_FALSE(c) << creds;
    EXPECT_EQ(c.error().message, config::kPasswordNotText) << creds;
    EXPECT_EQ(text("SELECT COUNT(*) FROM connectors"), "0");
    auto parsed = connector_nas::parse_credentials(creds);
    ASSERT_FALSE(parsed) << creds;
    // Only the absence of the digits is checked here; the wording of the parser's message is left
    // open.
    EXPECT_EQ(parsed.error().message.find("73918462"), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace zembra::connectors
