// Embedding reset and the vault's document exchange on a real encrypted database.
#include "vault/upkeep.h"

#include <gtest/gtest.h>

#include <regex>

#include "vault/vault_db_fixture.h"

namespace zembra::vault {
namespace {

// Two groups of functions are exercised here. For reset_embeddings, documents are built in
// different states of embedding, tasks in chosen statuses are attached, and the queue is read
// back; a task belongs to a document through its payload, which holds the document id as text. For
// the exchange, sync_export reads vault_documents and upsert_vault_document writes a peer's
// version into the same table. The export needs a governor with a session, which each test creates
// for itself. datetime_millis supplies the times of that exchange and is tested on its own.
class UpkeepTest : public test::VaultDbTest {
 protected:
  // A live document with `chunks` chunks, `vectors` of them embedded.
  std::int64_t add_document(int chunks = 1, int vectors = 0) {
    // The numbered path serves as the third value too, so no two documents share either.
    const std::string path = "/v/" + std::to_string(++seq_);
    const std::int64_t doc = insert_document(path, "f", path);
    add_chunks(doc, chunks, vectors);
    return doc;
  }
  void add_task(const std::string& id, std::int64_t doc, const std::string& status, const std::string& extra = "") {
    // The retry count, error, reason and start time are filled in so that a test can see them
    // cleared; step_index is set to show that it is not.
    ASSERT_TRUE(pool_.execute("INSERT INTO task_queue (id, task_type, payload, status, retry_count, error_msg, "
                              "dead_letter_reason, started_at, step_index) VALUES (?1, 'EMBED_DOCUMENT', ?2, ?3, 3, 'e', 'd', "
                              "'2026-01-01', 4)",
                              {id, std::to_string(doc), status}));
    // The text goes into the SET clause as it stands, so it has to be a valid list of assignments.
    if (!extra.empty()) {
      ASSERT_TRUE(pool_.execute("UPDATE task_queue SET " + extra + " WHERE id = ?1", {id}));
    }
  }
  // Gives "id:status" in id order. A task added by the reset has a generated id, so its place in
  // the list depends on that id.
  std::vector<std::string> tasks_of(std::int64_t doc) {
    std::vector<std::string> out;
    auto rows = pool_.query("SELECT id, status FROM task_queue WHERE payload = ?1 ORDER BY id", {std::to_string(doc)});
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r[0].as_text() + ":" + r[1].as_text());
    return out;
  }
};

TEST_F(UpkeepTest, ResetRevivesFinishedTasksAndAddsMissingOnes) {
  const auto dead = add_document();
  add_task("t-dead", dead, "DEAD_LETTER");
  const auto twice = add_document();
  add_task("t-done1", twice, "COMPLETED");
  add_task("t-done2", twice, "FAILED");
  const auto none = add_document(0);  // no chunks at all: still needs embedding
  // A paused task is neither finished nor pending: it is left alone, and the document gets a
  // second task beside it.
  const auto paused = add_document();
  add_task("t-paused", paused, "PAUSED");
  const auto partly = add_document(2, 1);  // a run that ended before its last chunk
  add_task("t-partly", partly, "DEAD_LETTER");
  // Every chunk has its vector, so the completed task must not run again.
  const auto whole = add_document(2, 2);
  add_task("t-whole", whole, "COMPLETED");
  const auto gone = add_document();
  add_task("t-gone", gone, "DEAD_LETTER");
  // A deleted document is skipped although its task is dead.
  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = TRUE WHERE id = ?1", {gone}));
  const auto waiting = add_document();
  // A pending task already covers this document, so nothing is added.
  add_task("t-wait", waiting, "PENDING");

  auto n = reset_embeddings(pool_);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 6u);  // 4 revived (dead, twice twice, partly) + 2 added (none, paused); nothing for the waiting one

  auto row = pool_.query_row("SELECT status, retry_count, error_msg, dead_letter_reason, started_at, step_index "
                             "FROM task_queue WHERE id = 't-dead'")->value();
  EXPECT_EQ(row[0].as_text(), "PENDING");
  EXPECT_EQ(row[1].as_int(), 0);
  EXPECT_TRUE(row[2].is_null());
  EXPECT_TRUE(row[3].is_null());
  EXPECT_TRUE(row[4].is_null());
  EXPECT_EQ(row[5].as_int(), 4) << "the step stays";
  EXPECT_EQ(tasks_of(dead), (std::vector<std::string>{"t-dead:PENDING"}));
  // Both finished tasks of one document are revived, not just one of them, which is why the total
  // counts this document twice.
  EXPECT_EQ(tasks_of(twice), (std::vector<std::string>{"t-done1:PENDING", "t-done2:PENDING"}));
  ASSERT_EQ(tasks_of(none).size(), 1u);
  // The new id is 32 lowercase hex digits; regex_match has to cover the whole string.
  EXPECT_TRUE(std::regex_match(tasks_of(none)[0], std::regex("[0-9a-f]{32}:PENDING"))) << tasks_of(none)[0];
  const auto p = tasks_of(paused);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0] == "t-paused:PAUSED" || p[1] == "t-paused:PAUSED");
  EXPECT_EQ(tasks_of(partly), (std::vector<std::string>{"t-partly:PENDING"}));
  EXPECT_EQ(tasks_of(whole), (std::vector<std::string>{"t-whole:COMPLETED"}));
  EXPECT_EQ(tasks_of(gone), (std::vector<std::string>{"t-gone:DEAD_LETTER"}));
  EXPECT_EQ(tasks_of(waiting), (std::vector<std::string>{"t-wait:PENDING"}));

  // Again before anything ran: nothing finished, everything pending.
  EXPECT_EQ(reset_embeddings(pool_).value(), 0u);
}

TEST_F(UpkeepTest, ResetFailureIsTheDatabasesMessage) {
  // Without this table nobody can tell which chunks are embedded, so the reset fails instead of
  // treating them all as missing.
  ASSERT_TRUE(pool_.execute("DROP TABLE vec_embeddings"));
  auto n = reset_embeddings(pool_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "no such table: vec_embeddings");
}

TEST(DatetimeMillis, OffsetsSeparatorsFractions) {
  // Offsets are taken off to reach UTC: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00.
  // Fractions are padded or cut to three digits, so .25 gives 250 and .123456789 gives 123. Times
  // before 1970 are negative. An impossible date, a date without a time, an offset without its
  // colon and a point without digits give nothing.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01 10:00:00Z", 1714557600000},
      {"2024-05-01T12:00:00+02:00", 1714557600000},
      {"2024-05-01T09:30:00-00:30", 1714557600000},
      {"2024-05-01T10:00:00.25Z", 1714557600250},
      {"2024-05-01T10:00:00.123456789Z", 1714557600123},
      {"2024-05-01 10:00:00", 1714557600000},  // the database's own form: UTC
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(datetime_millis(text), ms) << text;
}

TEST_F(UpkeepTest, ExportNeedsAnUnlockedVault) {
  // A governor that never had a session answers AUTH_REQUIRED; one whose session was cleared
  // answers VAULT_LOCKED.
  governor::Governor g;
  auto r = sync_export(g, pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.");
  governor::set_session(g);
  governor::clear_session(g);
  r = sync_export(g, pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
}

TEST_F(UpkeepTest, ExportStampsThisDeviceAndUpsertKeepsOneRow) {
  governor::Governor g;
  governor::set_session(g);
  EXPECT_EQ(serialize_remote_documents(sync_export(g, pool_).value()), "[]");
  const std::string node = pool_.query_value("SELECT value FROM config WHERE key = 'node_id'")->value().as_text();
  ASSERT_FALSE(node.empty()) << "the first export created the node id";

  // The row names another node and uses the T and Z form of the time; the export has to replace
  // the first and read the second.
  ASSERT_TRUE(pool_.execute("INSERT INTO vault_documents (source, external_id, title, content, indexed_by_node_id, updated_at) "
                            "VALUES ('connector:42', 'docs/a.txt', 'A', 'alpha', 'other-node', '2024-05-01T10:00:00Z')"));
  ASSERT_TRUE(pool_.execute("INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3) "
                            "VALUES ('connector:7', 'b', 'B', 'beta', 4, 'h')"));
  auto docs = sync_export(g, pool_);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 2u);
  // Newest updated_at first: the row the database wrote now, then 2024.
  EXPECT_EQ((*docs)[0].entity_id, "connector:7:b");
  EXPECT_GT((*docs)[0].updated_at_ms, 1714557600000);
  EXPECT_EQ((*docs)[1].updated_at_ms, 1714557600000);
  // Absent values are written as null and not left out, and the node id is this device's, not
  // "other-node".
  EXPECT_EQ(serialize_remote_documents({(*docs)[1]}),
            R"([{"node_id":")" + node + R"(","entity_id":"connector:42:docs/a.txt","updated_at_ms":1714557600000,)"
            R"("size_bytes":null,"hash_blake3":null,"source":"connector:42","external_id":"docs/a.txt","title":"A",)"
            R"("content":"alpha"}])");
  EXPECT_EQ((*docs)[0].node_id, node);
  EXPECT_EQ(sync_export(g, pool_)->at(0).node_id, node) << "the same id every time";

  RemoteDocument d;
  d.node_id = "peer";
  d.source = "connector:9";
  d.external_id = "x";
  d.title = "first";
  d.content = "one";
  ASSERT_TRUE(upsert_vault_document(pool_, d));
  // Backdating both times shows which of them the next upsert touches: indexed_at has to stay in
  // 2020 while updated_at takes the document's own time.
  ASSERT_TRUE(pool_.execute("UPDATE vault_documents SET indexed_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00' "
                            "WHERE source = 'connector:9'"));
  d.title = "second";
  d.size_bytes = 3;
  d.hash_blake3 = "hh";
  // 250 ms after 2024-05-01 10:00:00 UTC, stored as "2024-05-01 10:00:00.250".
  d.updated_at_ms = 1714557600250;
  ASSERT_TRUE(upsert_vault_document(pool_, d));
  auto row = pool_.query_row("SELECT COUNT(*), title, indexed_at, updated_at = '2024-05-01 10:00:00.250', size_bytes, "
                             "hash_blake3, indexed_by_node_id FROM vault_documents WHERE source = 'connector:9'")
                 ->value();
  // The same source and external id update the existing row instead of adding one.
  EXPECT_EQ(row[0].as_int(), 1);
  EXPECT_EQ(row[1].as_text(), "second");
  EXPECT_EQ(row[2].as_text(), "2020-01-01 00:00:00");
  EXPECT_TRUE(row[3].as_bool());
  EXPECT_EQ(row[4].as_int(), 3);
  EXPECT_EQ(row[5].as_text(), "hh");
  EXPECT_EQ(row[6].as_text(), "peer");
}

}  // namespace
}  // namespace zembra::vault
