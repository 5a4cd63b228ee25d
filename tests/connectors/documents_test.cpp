// Connector documents: the upsert into vault_documents, the same document in the vault's own index (one
// transaction), the read-back for the vault's export, the sync events, and the vault's checks for
// vanished files leaving pulled documents alone.
#include "connectors/documents.h"

#include <gtest/gtest.h>

#include "connector_fixture.h"
#include "pulse_controller/pulse.h"
#include "util/blake3.h"
#include "vault/chunking.h"
#include "vault/connector_documents.h"
#include "vault/node_id.h"
#include "vault/purge.h"

namespace zembra::connectors {
namespace {

// Every case below drives the connector code through this fixture and then reads the tables with
// plain SQL, so a wrong write cannot be hidden by the code that made it.
class Documents : public test::ConnectorDb {
 protected:
  // Returns the Result unopened, so a case can assert success or read the error text of a refused
  // write.
  Result<void> put(const std::string& connector, const std::string& ext, const std::string& title,
                   const std::string& content) {
    return upsert_connector_document(pool, vault, {connector, ext, title, content});
  }
  // The count comes back as text, which is why the cases compare it with "2" and not 2. The
  // default condition "1" is true for every row, so it counts the whole table.
  std::string count(const std::string& table, const std::string& where = "1") {
    return text("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // Handed to each upsert, so that the rows in documents, document_chunks and task_queue are
  // written along with the one in vault_documents.
  VaultIndex vault = vault::connector_vault_index();
};

// Keeps each payload's JSON text as sent.
struct TextSink : platform::EventSink {
  // Kept as text because comparing parsed JSON would not notice a change in the order of the keys.
  std::vector<std::pair<std::string, std::string>> sent;
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_all(std::string_view, const nlohmann::json&) override {}
  void emit_text(std::string_view event, std::string_view json_text, bool to_all) override {
    // An event sent with to_all false is dropped here, as is one sent through the two empty
    // overrides above, and would then be missing from the expected list.
    if (to_all) sent.emplace_back(event, json_text);
  }
};

TEST_F(Documents, TheUpsertReplacesOnlyTitleContentAndIndexTime) {
  ASSERT_TRUE(put("c1", "docs/a.txt", "a.txt", "first text of a"));
  // Gives each column a known value before the second upsert. Whatever still holds that value
  // afterwards was left alone, and an indexed_at later than 2020 was written anew.
  sql("UPDATE vault_documents SET indexed_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00', "
      "size_bytes = 7, hash_blake3 = 'h', indexed_by_node_id = 'n'");
  ASSERT_TRUE(put("c1", "docs/a.txt", "A.txt", "second text of a"));
  ASSERT_TRUE(put("c2", "docs/a.txt", "a.txt", "first text of a"));  // another connector: its own row
  EXPECT_EQ(count("vault_documents"), "2");
  // The exact index time cannot be predicted, so the query only asks whether it moved: the
  // comparison yields 1 when true, which is the third field of the expected text.
  EXPECT_EQ(text("SELECT title || '|' || content || '|' || (indexed_at > '2020-01-01 00:00:00') || '|' || updated_at "
                 "|| '|' || size_bytes || '|' || hash_blake3 || '|' || indexed_by_node_id "
                 "FROM vault_documents WHERE source = 'connector:c1'"),
            "A.txt|second text of a|1|2020-01-01 00:00:00|7|h|n");
}

TEST_F(Documents, ReadBackNewestFirstWithAbsentSizeAndHash) {
  ASSERT_TRUE(put("c1", "old", "old.txt", "old"));
  ASSERT_TRUE(put("c1", "new", "new.txt", "new"));
  // Fixed times decide the order. The older row was also inserted first, so reading the rows in
  // insertion order would fail the check.
  sql("UPDATE vault_documents SET updated_at = '2024-01-01 00:00:00' WHERE external_id = 'old'");
  sql("UPDATE vault_documents SET updated_at = '2024-06-01 00:00:00', size_bytes = 3, hash_blake3 = 'x' "
      "WHERE external_id = 'new'");
  auto rows = read_vault_documents(pool);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // Size and hash appear only in the row where the SQL above set them. The other row must give
  // nullopt, so a missing value stays distinct from a size of 0 or an empty hash.
  EXPECT_EQ(rows->at(0), (VaultDocumentRow{"connector:c1", "new", "new.txt", "new", 3, "x", "2024-06-01 00:00:00"}));
  EXPECT_EQ(rows->at(1), (VaultDocumentRow{"connector:c1", "old", "old.txt", "old", std::nullopt, std::nullopt,
                                           "2024-01-01 00:00:00"}));
}

TEST(SyncEvents, NamesPayloadsAndKeyOrder) {
  TextSink sink;
  emit_sync_start(&sink, "c1");
  emit_sync_progress(&sink, "c1", 3, 10);
  emit_sync_complete(&sink, "c1");
  connector_sync::emit_sync_error(&sink, "c1", "SMB_AUTH_FAILED");
  emit_sync_start(nullptr, "c1");  // no listener: nothing, no failure
  // Comparing the whole list checks order, names and exact text at once, including that the counts
  // 3 and 10 are written as numbers without quotes.
  EXPECT_EQ(sink.sent, (std::vector<std::pair<std::string, std::string>>{
                           {"connector-sync-start", R"({"connector_id":"c1"})"},
                           {"connector-sync-progress", R"({"connector_id":"c1","indexed":3,"total":10})"},
                           {"connector-sync-complete", R"({"connector_id":"c1"})"},
                           {"connector-sync-error", R"({"connector_id":"c1","error":"SMB_AUTH_FAILED"})"}}));
}

TEST_F(Documents, APulledDocumentIsAVaultDocumentWithItsChunksAndOneTask) {
  ASSERT_TRUE(vault::get_or_create_node_id(pool));  // as set-up does before any sync
  const std::string content = "The quarterly report names the harbour crane as the largest expense.";
  ASSERT_TRUE(put("c1", "docs/report.txt", "report.txt", content));
  // A pulled document's path is "connector:", the connector's id, a slash and the external id.
  // Soft-deleted rows can share that path, hence the second condition.
  const std::string live = "source_path = 'connector:c1/docs/report.txt' AND is_deleted = FALSE";
  // The hash covers the path, a newline and the content, while the size counts the content alone.
  // The final 1 means the row carries this node's id; with no id in config that comparison would
  // be NULL and turn the whole joined text into NULL.
  EXPECT_EQ(text("SELECT filename || '|' || size_bytes || '|' || hash_blake3 || '|' || "
                 "(indexed_by_node_id = (SELECT value FROM config WHERE key = 'node_id')) FROM documents WHERE " + live),
            fmt::format("report.txt|{}|{}|1", content.size(), util::blake3_hex("connector:c1/docs/report.txt\n" + content)));
  // The expected number comes from the chunker itself, so a change of chunk size does not break
  // this case.
  EXPECT_EQ(count("document_chunks", "doc_id IN (SELECT id FROM documents)"),
            std::to_string(vault::chunk_text(content).size()));
  EXPECT_EQ(count("task_queue", "task_type = 'EMBED_DOCUMENT'"), "1");

  // The same content again adds nothing.
  ASSERT_TRUE(put("c1", "docs/report.txt", "report.txt", content));
  // Counts soft-deleted rows too, so replacing the row with an identical one would also fail here.
  EXPECT_EQ(count("documents"), "1");
  EXPECT_EQ(count("task_queue"), "1");

  // New content replaces the live row: the old text is no longer live anywhere.
  ASSERT_TRUE(put("c1", "docs/report.txt", "report.txt", "A revised report without any crane at all."));
  EXPECT_EQ(count("documents", live), "1");
  const std::string old_hash = util::blake3_hex("connector:c1/docs/report.txt\n" + content);
  // The old version is still in the table, marked deleted and found by its hash. The revival at
  // the end of this case depends on that row.
  EXPECT_EQ(count("documents", "is_deleted = TRUE AND hash_blake3 = '" + old_hash + "'"), "1");
  EXPECT_EQ(count("document_chunks", "doc_id IN (SELECT id FROM documents WHERE is_deleted = FALSE) "
                                     "AND content LIKE '%harbour crane%'"),
            "0");
  // One task from the first upsert, none from the repeat and one from the revision make 2.
  EXPECT_EQ(count("task_queue"), "2");

  // The same text pulled by another connector is a document of its own: it stays searchable when the
  // first one goes.
  ASSERT_TRUE(put("c2", "x.txt", "x.txt", "A revised report without any crane at all."));
  // The path is part of the hash, so equal text under c2 gets a different hash from the row under
  // c1.
  EXPECT_EQ(count("documents", "source_path = 'connector:c2/x.txt' AND is_deleted = FALSE"), "1");
  // Three upserts for c1 kept a single row, because connector and external id were the same each
  // time; c2 adds the second.
  EXPECT_EQ(count("vault_documents"), "2");

  // The old content back: the soft-deleted row is revived under this path.
  ASSERT_TRUE(put("c1", "docs/report.txt", "report.txt", content));
  EXPECT_EQ(count("documents", live + " AND hash_blake3 = '" + old_hash + "'"), "1");
  // Two texts have been stored under this path, so there are two rows, one live and one deleted.
  // Inserting the old content afresh instead of reviving it would make 3.
  EXPECT_EQ(count("documents", "source_path = 'connector:c1/docs/report.txt'"), "2");
}

// A pulled document whose text equals a folder's live file keeps its own row: when that file goes, the
// pulled one is still live with its chunks.
TEST_F(Documents, APulledTwinOfAFolderFileKeepsItsOwnRow) {
  ASSERT_TRUE(vault::get_or_create_node_id(pool));
  const std::string text_ = "Minutes of the harbour board: the crane is replaced in the spring.";
  // This row has the hash of the bare text, whereas the pulled document's hash also covers its
  // path. The two therefore differ although the texts are equal.
  sql(fmt::format("INSERT INTO documents (source_path, filename, size_bytes, hash_blake3) "
                  "VALUES ('/home/me/Docs/minutes.txt', 'minutes.txt', {}, '{}')",
                  text_.size(), util::blake3_hex(text_)));
  ASSERT_TRUE(put("c1", "minutes.txt", "minutes.txt", text_));
  const std::string pulled = "source_path = 'connector:c1/minutes.txt' AND is_deleted = FALSE";
  EXPECT_EQ(count("documents", pulled), "1");
  // Marks only the folder's row as deleted. If the pulled document had been folded into that row,
  // the next two checks would find nothing live.
  sql("UPDATE documents SET is_deleted = TRUE WHERE source_path = '/home/me/Docs/minutes.txt'");
  EXPECT_EQ(count("documents", pulled), "1");
  EXPECT_EQ(count("document_chunks", "doc_id IN (SELECT id FROM documents WHERE " + pulled + ")"),
            std::to_string(vault::chunk_text(text_).size()));
}

TEST_F(Documents, AFailureKeepsNeitherTheUpsertNorTheVaultRows) {
  // RAISE(ABORT) undoes only the statement that fired it. Rows written by earlier statements
  // disappear only if the surrounding transaction is rolled back, which the three zero counts
  // check.
  sql("CREATE TRIGGER no_tasks BEFORE INSERT ON task_queue BEGIN SELECT RAISE(ABORT, 'database is full'); END");
  auto r = put("c1", "a.txt", "a.txt", "Some text that would be chunked and embedded later.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is full");
  EXPECT_EQ(count("vault_documents"), "0");
  EXPECT_EQ(count("documents"), "0");
  EXPECT_EQ(count("document_chunks"), "0");
}

TEST_F(Documents, InABatchEachDocumentIsAllOrNoneAndARefusedCommitWritesThemOneAtATime) {
  ASSERT_TRUE(vault::get_or_create_node_id(pool));
  sql("CREATE TABLE parent_rows (id INTEGER PRIMARY KEY)");
  // A deferred foreign key is checked at commit, not at the insert. Since parent_rows stays empty,
  // a row with ref 1 is accepted at first and then makes the commit fail.
  sql("CREATE TABLE late_check (ref INTEGER REFERENCES parent_rows(id) DEFERRABLE INITIALLY DEFERRED)");
  struct Case {
    std::string connector;
    // Holds the trigger without its ending; the loop adds "; END".
    std::string trigger;  // fires for the document "bad.txt" only
    std::string error;    // the result of "bad.txt"
  };
  const Case cases[] = {
      // Fails inside the vault's add, after the upsert of the same document ran: its savepoint undoes both.
      {"c1", "AFTER INSERT ON documents WHEN NEW.filename = 'bad.txt' BEGIN SELECT RAISE(ABORT, 'database is full')",
       "database is full"},
      // Breaks only the commit: the batch is written again one document per transaction.
      {"c2", "AFTER INSERT ON vault_documents WHEN NEW.external_id = 'bad.txt' BEGIN INSERT INTO late_check VALUES (1)",
       "FOREIGN KEY constraint failed"},
  };
  // Each case has its own connector id, so the rows left by the first cannot satisfy the checks of
  // the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connector);
    sql("CREATE TRIGGER fault " + c.trigger + "; END");
    std::vector<PulledDocument> docs;
    // The failing document sits in the middle, which shows that both an earlier and a later one
    // survive it. Its name is part of its text, so its chunks can be searched for below.
    for (const char* name : {"a.txt", "bad.txt", "b.txt"})
      docs.push_back({c.connector, name, name, fmt::format("The text of {} pulled by {}.", name, c.connector)});
    const auto results = upsert_connector_documents(pool, vault, docs);
    // Both cases use the same trigger name, so it has to go before the next round creates it
    // again.
    sql("DROP TRIGGER fault");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().message, c.error);
    EXPECT_TRUE(results[2]);
    // The inner query sorts the names so that the joined text has a fixed order.
    EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM (SELECT external_id FROM vault_documents "
                   "WHERE source = 'connector:' || ?1 ORDER BY external_id)",
                   {c.connector}),
              "a.txt,b.txt");
    EXPECT_EQ(text("SELECT group_concat(filename, ',') FROM (SELECT filename FROM documents "
                   "WHERE source_path LIKE 'connector:' || ?1 || '/%' ORDER BY filename)",
                   {c.connector}),
              "a.txt,b.txt");
    EXPECT_EQ(count("document_chunks", "content LIKE '%bad.txt%'"), "0");
  }
  // Two good documents in each of two cases give 4. The bad ones leave no task, and neither does
  // the c2 batch whose commit was refused before being written again.
  EXPECT_EQ(count("task_queue"), "4");
}

TEST_F(Documents, OneConnectorsVaultRowsGoTogetherAndTheFileChecksLeaveThemAlone) {
  ASSERT_TRUE(put("c1", "a.txt", "a.txt", "alpha text one for the first connector"));
  ASSERT_TRUE(put("c1", "sub/b.txt", "b.txt", "beta text two for the first connector"));
  // The ids c10 and c1x begin with c1, so removal by a bare prefix, without the slash that ends
  // the id, would take their rows as well.
  ASSERT_TRUE(put("c10", "a.txt", "a.txt", "gamma text for connector ten"));
  ASSERT_TRUE(put("c1x", "a.txt", "a.txt", "delta text for connector one x"));

  // None of these source paths names a file on disk, so a check that treated them as ordinary
  // files would count all four as vanished.
  EXPECT_EQ(vault::purge_stale(pool), 0u);
  EXPECT_EQ(pulse_controller::run_pass(pool, nullptr, 1).removed, 0u);
  EXPECT_EQ(count("documents", "is_deleted = FALSE"), "4");

  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  // Removal runs on a connection the caller has acquired. The first star opens the Result, so the
  // assertion above has to come before it.
  ASSERT_TRUE(vault.remove_connector(**conn, "c1"));
  EXPECT_EQ(text("SELECT group_concat(source_path, ',') FROM (SELECT source_path FROM documents "
                 "WHERE is_deleted = FALSE ORDER BY source_path)"),
            "connector:c10/a.txt,connector:c1x/a.txt");
}

}  // namespace
}  // namespace zembra::connectors
