// A peer's documents merged into vault_documents on a real encrypted database: the governor and node id
// first, then per document the lookup, the identical-hash shortcut, the four outcomes, the events and the
// conflict log.
#include "vault/sync_receive.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "vault/upkeep.h"
#include "vault/vault_db_fixture.h"

namespace zembra::vault {
namespace {

// Each test builds a peer's document with doc(), often places a competing row with local(), and
// hands the document to sync_receive through receive(). It then compares the report, the stored
// row, sync_conflict_log and the recorded events. Times more than 100 ms apart are settled by the
// newer one; closer times are settled by size and then by hash. The losing version goes into the
// log as a snapshot. The session set in SetUp has to come first, because without it the call ends
// before it reads anything. This constant is the base time from which the peer's times are
// counted.
constexpr std::uint64_t kT = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// GoogleTest builds a new object for each test, so the governor and the event recorder start fresh
// every time.
class SyncReceiveTest : public test::VaultDbTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the inherited one, so it has to be called explicitly.
    VaultDbTest::SetUp();
    governor::set_session(governor_);
  }

  // The defaults match local() in size (5) but differ in hash ("bbbb" against "aaaa"), so a
  // default pair is a real conflict: the time decides it, or the hash when the times are close.
  // Passing another entity leaves source and external_id as they are.
  static records::RemoteDocument doc(std::uint64_t at, std::optional<std::uint64_t> size = 5,
                                     std::optional<std::string> hash = "bbbb", std::string content = "their text",
                                     std::string entity = "connector:1:a.txt") {
    return records::RemoteDocument{.node_id = "peer-node",
                                   .entity_id = std::move(entity),
                                   .updated_at_ms = at,
                                   .size_bytes = size,
                                   .hash_blake3 = std::move(hash),
                                   .source = "connector:1",
                                   .external_id = "a.txt",
                                   .title = "Theirs",
                                   .content = std::move(content)};
  }
  // The local row of connector:1 / a.txt.
  void local(const std::string& updated_at, std::optional<std::int64_t> size = 5,
             std::optional<std::string> hash = "aaaa", const std::string& content = "my text") {
    // Writing the row directly lets a test choose the exact text of updated_at, including
    // fractions or text that is no time at all. An absent size or hash is stored as NULL.
    ASSERT_TRUE(pool_.execute("INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, "
                              "updated_at) VALUES ('connector:1', 'a.txt', 'Mine', ?1, ?2, ?3, ?4)",
                              {content, size, hash, updated_at}));
  }
  Result<VaultSyncReport> receive(const std::vector<records::RemoteDocument>& docs) {
    return sync_receive(governor_, pool_, &events_, docs);
  }
  // The row does not exist until a call has passed the governor, so use this only after a
  // successful receive().
  std::string node_id() {
    return pool_.query_value("SELECT value FROM config WHERE key = 'node_id'")->value().as_text();
  }
  std::string title() {
    return pool_.query_value("SELECT title FROM vault_documents WHERE source = 'connector:1' AND external_id = 'a.txt'")
        ->value()
        .as_text();
  }
  // The tests read these columns by position: 2 and 3 are the kept and the discarded node, 4 and 5
  // their times, 6 and 7 the stage and the rule, 8 the discarded version. Ordering by id gives the
  // order of writing.
  std::vector<db::Row> log_rows() {
    return pool_
        .query("SELECT data_type, entity_id, kept_node_id, discarded_node_id, kept_updated_at_ms, disc_updated_at_ms, "
               "resolution_stage, resolution_rule, discarded_payload, reviewed FROM sync_conflict_log ORDER BY id")
        .value();
  }
  // Comparing the JSON text checks all five counters and their key order at once.
  static std::string text(const VaultSyncReport& r) { return records::to_json(r); }

  governor::Governor governor_;
  platform::RecordingEventSink events_;
};

// Parsed with the same function that reads stored times, so expected rules such as "local=…" use
// the value of the default local row. It equals kT.
const std::uint64_t kLocalMs = static_cast<std::uint64_t>(*datetime_millis("2023-11-14 22:13:20"));

TEST_F(SyncReceiveTest, GovernorFirstThenNodeId) {
  governor::clear_session(governor_);
  auto r = receive({doc(kT)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
  // The node id is created on first use, so its absence shows that the governor refused before the
  // config table was touched.
  EXPECT_FALSE(pool_.query_value("SELECT value FROM config WHERE key = 'node_id'")->has_value()) << "nothing read";
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM vault_documents")->value().as_int(), 0);

  governor::set_session(governor_);
  // With the session back, the next step is the node id. Its failure ends the call before the
  // document is stored.
  ASSERT_TRUE(pool_.execute("DROP TABLE config"));
  r = receive({doc(kT)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: config");
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM vault_documents")->value().as_int(), 0);
}

TEST_F(SyncReceiveTest, EmptyListNewDocumentAndIdenticalHash) {
  EXPECT_EQ(text(receive({}).value()), R"({"received":0,"applied":0,"kept_local":0,"conflicts":0,"escalated":0})");

  // No local row exists, so the document is applied without counting as a conflict.
  EXPECT_EQ(text(receive({doc(kT + 123)}).value()),
            R"({"received":1,"applied":1,"kept_local":0,"conflicts":0,"escalated":0})");
  auto row = pool_.query_row("SELECT title, content, size_bytes, hash_blake3, indexed_by_node_id, updated_at "
                             "FROM vault_documents")->value();
  EXPECT_EQ(row[0].as_text(), "Theirs");
  EXPECT_EQ(row[3].as_text(), "bbbb");
  EXPECT_EQ(row[4].as_text(), "peer-node");
  EXPECT_EQ(row[5].as_text(), "2023-11-14 22:13:20.123") << "the document's own time, not the time of the write";
  EXPECT_EQ(datetime_millis(row[5].as_text()), static_cast<std::int64_t>(kT + 123));

  // The same hash on both sides: kept, nothing written whatever the times.
  auto same = doc(kT + 999'999);
  // A changed title under an unchanged hash shows that the hash alone decides here: the remote
  // time is far later and would otherwise win, but the title must stay "Theirs".
  same.title = "Changed";
  EXPECT_EQ(text(receive({same}).value()), R"({"received":1,"applied":0,"kept_local":1,"conflicts":0,"escalated":0})");
  EXPECT_EQ(title(), "Theirs");
  EXPECT_EQ(events_.count("sync-conflict"), 0u);
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(SyncReceiveTest, RemoteNewerWinsAndTheOverwrittenTextIsKept) {
  local("2023-11-14 22:13:20");
  // An overwrite counts both as applied and as a conflict.
  EXPECT_EQ(text(receive({doc(kLocalMs + 2000)}).value()),
            R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})");
  EXPECT_EQ(title(), "Theirs");
  const std::string rule = fmt::format("LWW: remote 2000ms newer (local={}, remote={})", kLocalMs, kLocalMs + 2000);
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "knowledge_vault");
  EXPECT_EQ(rows[0][1].as_text(), "connector:1:a.txt");
  // The remote version won, so the peer is the kept node and this device the discarded one.
  EXPECT_EQ(rows[0][2].as_text(), "peer-node");
  EXPECT_EQ(rows[0][3].as_text(), node_id());
  EXPECT_EQ(rows[0][4].as_int(), static_cast<std::int64_t>(kLocalMs + 2000));
  EXPECT_EQ(rows[0][5].as_int(), static_cast<std::int64_t>(kLocalMs));
  // Stage 1 stands for a decision by time, stage 2 for one by size or hash.
  EXPECT_EQ(rows[0][6].as_int(), 1);
  EXPECT_EQ(rows[0][7].as_text(), rule);
  EXPECT_EQ(rows[0][8].as_text(), R"({"content":"my text","title":"Mine"})") << "the discarded local version";
  EXPECT_FALSE(rows[0][9].as_bool());
  auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sync-conflict");
  // The event is sent to all receivers, not to a single one.
  EXPECT_TRUE(events[0].to_all);
  // nlohmann::json sorts object keys by name, so the dumped text is stable enough to compare
  // whole.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"data_type":"knowledge_vault","entity_id":"connector:1:a.txt","resolution":")" + rule + R"("})");
}

TEST_F(SyncReceiveTest, LocalNewerKeepsLocalAndLogsTheRemoteSnapshot) {
  // 500 ms against 399 ms is a gap of 101 ms, the smallest that time alone decides.
  local("2023-11-14 22:13:20.500");
  EXPECT_EQ(text(receive({doc(kLocalMs + 399)}).value()),
            R"({"received":1,"applied":0,"kept_local":1,"conflicts":1,"escalated":0})");
  EXPECT_EQ(title(), "Mine");
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The roles are reversed: this device is the kept node, and the snapshot holds the peer's text.
  EXPECT_EQ(rows[0][2].as_text(), node_id());
  EXPECT_EQ(rows[0][7].as_text(),
            fmt::format("LWW: local 101ms newer (local={}, remote={})", kLocalMs + 500, kLocalMs + 399));
  EXPECT_EQ(rows[0][8].as_text(), R"({"content":"their text","title":"Theirs"})");
}

// The cases walk through the tie-breaks in order. A gap of exactly 100 ms is still within the
// window. An absent size counts as 0. A version with a hash beats one without. Hashes are compared
// as text, so "f" beats the longer "e9", and the rule quotes at most their first 8 characters. In
// the last case the remote is smaller (1 against 5 bytes) and still wins, because a gap of 101 ms
// never reaches the size comparison.
TEST_F(SyncReceiveTest, WithinTheWindowSizesThenHashesDecide) {
  struct Case {
    const char* what;
    std::string local_time;
    std::optional<std::int64_t> local_size;
    std::optional<std::string> local_hash;
    records::RemoteDocument remote;
    std::string reply;
    std::optional<std::string> rule;  // the logged rule; nothing: no row, no event
  } cases[] = {
      {"100 ms apart exactly: the larger remote", "2023-11-14 22:13:20.100", 5, "aaaa", doc(kLocalMs, 9),
       R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})",
       "Content-Hash Dominance: remote larger (9 > 5 bytes)"},
      {"the larger local, remote size absent", "2023-11-14 22:13:20", 5, "aaaa", doc(kLocalMs + 50, std::nullopt),
       R"({"received":1,"applied":0,"kept_local":1,"conflicts":1,"escalated":0})",
       "Content-Hash Dominance: local larger (5 > 0 bytes)"},
      // The other side, holding the version with a hash, keeps it: so does this one.
      {"equal sizes, no local hash: the remote with one", "2023-11-14 22:13:20", 5, std::nullopt, doc(kLocalMs + 10),
       R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})",
       "Content-Hash Dominance: only the remote version has a hash (bbbb)"},
      {"equal sizes, the later remote hash", "2023-11-14 22:13:20", 5, "0123456789", doc(kLocalMs, 5, "abcdef0123"),
       R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})",
       "Content-Hash Dominance: remote hash sorts later (abcdef01 > 01234567)"},
      {"equal sizes, the later local hash", "2023-11-14 22:13:20", 5, "f", doc(kLocalMs, 5, "e9"),
       R"({"received":1,"applied":0,"kept_local":1,"conflicts":1,"escalated":0})",
       "Content-Hash Dominance: local hash sorts later (f > e9)"},
      {"unreadable local time counts as 0", "yesterday", 5, "aaaa", doc(101, 1),
       R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})",
       "LWW: remote 101ms newer (local=0, remote=101)"},
  };
  // The cases share one database, so the rows and events of the previous case have to go first;
  // otherwise the counts below would add up.
  for (const auto& c : cases) {
    ASSERT_TRUE(pool_.execute("DELETE FROM vault_documents"));
    ASSERT_TRUE(pool_.execute("DELETE FROM sync_conflict_log"));
    events_.clear();
    local(c.local_time, c.local_size, c.local_hash);
    EXPECT_EQ(text(receive({c.remote}).value()), c.reply) << c.what;
    auto rows = log_rows();
    EXPECT_EQ(rows.size(), c.rule ? 1u : 0u) << c.what;
    EXPECT_EQ(events_.count("sync-conflict"), c.rule ? 1u : 0u) << c.what;
    if (c.rule && !rows.empty()) {
      EXPECT_EQ(rows[0][7].as_text(), *c.rule) << c.what;
      EXPECT_EQ(rows[0][6].as_int(), c.rule->starts_with("LWW") ? 1 : 2) << c.what;
    }
  }
}

// The entity prefix is checked before any comparison. The remote is 100 seconds newer, larger and
// has a later hash, so it would win under every other rule; still nothing is stored or logged, and
// only the event reports it. "org_settings:" shows that nothing needs to follow the prefix.
TEST_F(SyncReceiveTest, EscalationPrefixesWriteNothing) {
  for (const char* entity : {"connector_config:drive:1", "org_settings:"}) {
    ASSERT_TRUE(pool_.execute("DELETE FROM vault_documents"));
    // Each entity has to produce its own single event.
    events_.clear();
    local("2023-11-14 22:13:20");
    EXPECT_EQ(text(receive({doc(kLocalMs + 100'000, 99, "ffff", "x", entity)}).value()),
              R"({"received":1,"applied":0,"kept_local":0,"conflicts":0,"escalated":1})")
        << entity;
    EXPECT_EQ(title(), "Mine");
    EXPECT_TRUE(log_rows().empty());
    ASSERT_EQ(events_.count("sync-conflict"), 1u);
    EXPECT_EQ(events_.payloads("sync-conflict")[0],
              (nlohmann::json{{"data_type", "knowledge_vault"},
                              {"entity_id", entity},
                              {"resolution", "escalated — admin review required"}}));
  }
}

TEST_F(SyncReceiveTest, SnapshotCutsOnACharacterBoundary) {
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xe2\x82\xac";  // 600 bytes of three-byte characters
  // Ten seconds newer than the remote, so the remote loses and its long text is what goes into the
  // snapshot.
  local("2023-11-14 22:13:30");
  ASSERT_TRUE(receive({doc(kLocalMs, 600, "bbbb", euros)}));
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The parser rejects invalid UTF-8, so a cut in the middle of a character would already fail
  // here.
  auto snapshot = nlohmann::json::parse(rows[0][8].as_text());
  // 170 × 3 = 510 bytes; one more character would end at byte 513.
  EXPECT_EQ(snapshot["content"].get<std::string>(), euros.substr(0, 510)) << "170 whole characters";
  EXPECT_EQ(snapshot["title"], "Theirs");
  EXPECT_EQ(rows[0][8].as_text().find("\"content\""), 1u) << "content first";
}

TEST_F(SyncReceiveTest, ACopyFromAPeerNeverBeatsALaterEditOnItsOrigin) {
  // Received at some time, copied here; the origin's later edit then arrives and must win.
  ASSERT_TRUE(receive({doc(kT)}));
  // Five seconds later than the copy and with another hash, so neither the shortcut nor the window
  // applies. Had the copy been stamped with the time of receipt, it would look newer than this
  // edit and the edit would be lost.
  auto edit = doc(kT + 5000, 5, "cccc");
  edit.title = "Edited";
  EXPECT_EQ(text(receive({edit}).value()), R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})");
  EXPECT_EQ(title(), "Edited");
  EXPECT_EQ(log_rows()[0][8].as_text(), R"({"content":"their text","title":"Theirs"})");
  // The export carries the document's own time.
  auto exported = sync_export(governor_, pool_).value();
  ASSERT_EQ(exported.size(), 1u);
  // Otherwise the next peer would compare against the wrong time.
  EXPECT_EQ(exported[0].updated_at_ms, kT + 5000);
}

TEST_F(SyncReceiveTest, ConflictLogFailureIsOnlyLogged) {
  // The trigger aborts every insert into the log while the documents table stays writable.
  ASSERT_TRUE(pool_.execute(
      "CREATE TRIGGER refuse_log BEFORE INSERT ON sync_conflict_log BEGIN SELECT RAISE(ABORT, 'log refused'); END"));
  local("2023-11-14 22:13:20");
  // A second document without a local counterpart shows that the loop goes on after the failed log
  // write: 2 applied, 1 conflict.
  auto second = doc(kT, 3, "x");
  second.external_id = "b.txt";
  second.entity_id = "connector:1:b.txt";
  log::Capture logs;
  EXPECT_EQ(text(receive({doc(kLocalMs + 5000), second}).value()),
            R"({"received":2,"applied":2,"kept_local":0,"conflicts":1,"escalated":0})");
  EXPECT_TRUE(logs.contains("[vault_sync] Failed to write conflict log for connector:1:a.txt: log refused"));
  EXPECT_EQ(events_.count("sync-conflict"), 1u) << "the event goes before the row";
}

TEST_F(SyncReceiveTest, FailedLookupOrWriteEndsTheCall) {
  // Another source gets past the trigger's condition, so the first document is written and the
  // second is the one refused.
  auto first = doc(kT);
  first.source = "connector:2";
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse_doc BEFORE INSERT ON vault_documents WHEN NEW.source = 'connector:1' "
                            "BEGIN SELECT RAISE(ABORT, 'write refused'); END"));
  // The call ends at the first error, and no surrounding transaction takes the earlier write back.
  auto r = receive({first, doc(kT), doc(kT)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write refused");
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM vault_documents")->value().as_int(), 1) << "the first stays written";

  // Now the lookup itself fails, before any write is tried.
  ASSERT_TRUE(pool_.execute("DROP TABLE vault_documents"));
  r = receive({doc(kT)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: vault_documents");
}

TEST(DocumentTime, WrittenWithMillisecondsAndReadBackExactly) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1'714'557'600'007, "2024-05-01 10:00:00.007"},
      {kT + 999, "2023-11-14 22:13:20.999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_time_text(c.ms), c.text);
    // The two functions have to be exact inverses; a lost millisecond would shift later
    // comparisons between devices.
    EXPECT_EQ(datetime_millis(c.text), static_cast<std::int64_t>(c.ms));
  }
  // Times past the four-digit years are held at the last millisecond of 9999.
  EXPECT_EQ(document_time_text(UINT64_MAX), "9999-12-31 23:59:59.999");
}

TEST(RemoteDocumentList, MissingOrRepeatedKeysFailTheRead) {
  // size_bytes and hash_blake3 are left out here as well, yet the first error names content: those
  // two may be absent.
  const std::string base = R"("node_id":"n","entity_id":"e","updated_at_ms":1,"source":"s","external_id":"x")";
  auto missing = records::from_json<std::vector<records::RemoteDocument>>("[{" + base + R"(,"title":"t"}])");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `content`")) << missing.error().message;
  // A repeated key is an error; the later title does not silently replace the first.
  auto repeated = records::from_json<std::vector<records::RemoteDocument>>(
      "[{" + base + R"(,"title":"t","content":"c","title":"again"}])");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message.starts_with("duplicate field `title`")) << repeated.error().message;
}

}  // namespace
}  // namespace zembra::vault
