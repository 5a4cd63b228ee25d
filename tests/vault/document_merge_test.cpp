// Two devices each write their own version of one connector document at once, and then exchange their
// replication changes: the row merges as a whole by the documents' conflict rule, and both devices end
// with the same version, one that one of them wrote (never one's title with the other's text). And a
// version too large to send leaves the earlier one whole, told as such.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "sync_exchange/exchange_support.h"
#include "sync_exchange/push.h"
#include "util/blake3.h"
#include "vault/search.h"
#include "vault/upkeep.h"

namespace zembra::vault {
namespace {

constexpr const char* kChanges =
    "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_changes WHERE db_version > ?1";
constexpr const char* kApply =
    "INSERT INTO crsql_changes (\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

class DocumentMerge : public test::DbTest {
 protected:
  void SetUp() override {
    merge_connector_documents_as_one();
    a = open();
    other.app_data_dir = other.local_app_data_dir = other_home.path() / "data";
    auto opened = db::init_db(other);
    ASSERT_TRUE(opened) << opened.error().message;
    b = *opened;
    for (db::DbPool* p : {&a, &b}) ASSERT_TRUE(p->execute("SELECT crsql_as_crr('vault_documents')"));
  }
  void TearDown() override {
    a.close();
    b.close();
  }

  static std::int64_t version(const db::DbPool& p) { return (*p.query_value("SELECT crsql_db_version()"))->as_int(); }
  static std::vector<db::Row> changes(const db::DbPool& p, std::int64_t mark) { return *p.query(kChanges, {mark}); }
  static void apply(const db::DbPool& p, const std::vector<db::Row>& rows) {
    auto conn = p.acquire();
    ASSERT_TRUE((*conn)->exec("BEGIN"));
    for (const db::Row& r : rows)
      ASSERT_TRUE((*conn)->execute(kApply, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]}));
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  }
  // Both devices' changes since their marks, then each applies the other's (as two pushes crossing).
  void exchange(std::int64_t mark_a, std::int64_t mark_b) {
    const auto from_a = changes(a, mark_a), from_b = changes(b, mark_b);
    apply(b, from_a);
    apply(a, from_b);
  }
  static std::string row(const db::DbPool& p) {
    auto r = p.query_row(
        "SELECT title || '|' || content || '|' || coalesce(size_bytes, '-') || '|' || coalesce(hash_blake3, '-') || '|' "
        "|| updated_at || '|' || coalesce(indexed_by_node_id, '-') FROM vault_documents WHERE source = 'connector:c1'");
    return r && *r ? (**r)[0].as_text() : "<none>";
  }

  test::TempDir other_home;
  db::AppFolders other = folders_;
  db::DbPool a, b;
};

struct Version {
  const char* title;
  std::string content;
  std::uint64_t at_ms;
  bool hashed = true;
};

RemoteDocument document(const Version& v, const std::string& node) {
  RemoteDocument d;
  d.node_id = node;
  d.source = "connector:c1";
  d.external_id = "docs/plan.txt";
  d.entity_id = d.source + ":" + d.external_id;
  d.title = v.title;
  d.content = v.content;
  d.size_bytes = v.content.size();
  if (v.hashed) d.hash_blake3 = util::blake3_hex(v.content);
  d.updated_at_ms = v.at_ms;
  return d;
}

TEST_F(DocumentMerge, TwoVersionsAtOnceEndAsTheSameWholeVersionOnBothDevices) {
  constexpr std::uint64_t t0 = 1'750'000'000'000;
  struct Case {
    const char* name;
    Version one, two;
    int winner;  // 1 or 2; 0: either, the same on both
  } cases[] = {
      {"the newer by two seconds", {"Plan, first", "short", t0}, {"Plan, second", "a longer text here", t0 + 2000}, 2},
      {"the newer even when shorter", {"Plan, first", "a longer text here", t0}, {"Plan, second", "short", t0 + 2000}, 2},
      {"within 100 ms the larger", {"Plan, first", "a longer text here", t0 + 50}, {"Plan, second", "short", t0}, 1},
      {"same size, the later hash", {"Plan, first", "text AAAA", t0}, {"Plan, second", "text BBBB", t0 + 100}, 0},
      {"the same text under two titles", {"Plan, first", "same text", t0}, {"Plan, second", "same text", t0}, 0},
      {"without hashes", {"Plan, first", "text one", t0, false}, {"Plan, second", "text two", t0, false}, 0},
  };
  const Version base{"Plan", "the first text", t0 - 60'000};
  int n = 0;
  for (const auto& c : cases) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, swapped ? ", sides swapped" : ""));
      // Each round on its own document: the base synced first, then one version on each device.
      const Version& on_a = swapped ? c.two : c.one;
      const Version& on_b = swapped ? c.one : c.two;
      for (db::DbPool* p : {&a, &b}) ASSERT_TRUE(p->execute("DELETE FROM vault_documents"));
      exchange(0, 0);
      ASSERT_TRUE(upsert_vault_document(a, document(base, "node-a")));
      exchange(0, 0);
      ASSERT_EQ(row(a), row(b));
      const std::int64_t mark_a = version(a), mark_b = version(b);
      ASSERT_TRUE(upsert_vault_document(a, document(on_a, "node-a")));
      ASSERT_TRUE(upsert_vault_document(b, document(on_b, "node-b")));
      const std::string wrote_a = row(a), wrote_b = row(b);
      exchange(mark_a, mark_b);
      EXPECT_EQ(row(a), row(b)) << "the devices disagree";
      EXPECT_TRUE(row(a) == wrote_a || row(a) == wrote_b) << "a version nobody wrote: " << row(a);
      if (c.winner != 0) {
        const bool a_wrote_winner = (c.winner == 1) != swapped;
        EXPECT_EQ(row(a), a_wrote_winner ? wrote_a : wrote_b);
      }
      // Nothing more to exchange: each holds what the other has.
      exchange(mark_a, mark_b);
      EXPECT_EQ(row(a), row(b));
      ++n;
    }
  }
  EXPECT_EQ(n, 12);
}

// A connector document whose text grew too large for a frame, pushed from one device's real database to
// the other's real listener: the receiver keeps the earlier version whole and knows the newer one was too
// large to send from that device (search says so), the sender never holds many copies of the text, and a
// later version that fits arrives and clears the note.
constexpr std::size_t kLarge = 70u << 20;  // beyond the 64 MiB frame

// The process's resident size and its peak, in bytes (/proc/self/status).
std::size_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// Two devices as above, A pushing to B's real listener.
class LargeDocument : public DocumentMerge {
 protected:
  void SetUp() override {
    DocumentMerge::SetUp();
    ASSERT_TRUE(b.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-b')"));
    listener = std::make_unique<test::RunningListener>("org-1", b);
  }
  void TearDown() override {
    listener.reset();
    DocumentMerge::TearDown();
  }
  void push() {
    auto pushed = test::run_task(tcp_sync::push_changes(a, "127.0.0.1", listener->port, "org-1", "node-a", mark));
    ASSERT_TRUE(pushed) << pushed.error().message;
    mark = pushed->mark;
  }
  std::string on_b(const char* column) {
    auto v = b.query_value(fmt::format("SELECT {} FROM vault_documents WHERE external_id = 'plan'", column));
    return v && *v ? (*v)->as_text() : "<none>";
  }
  std::int64_t notes_on_b() { return (*b.query_value("SELECT COUNT(*) FROM sync_passed_over"))->as_int(); }

  std::unique_ptr<test::RunningListener> listener;
  std::int64_t mark = 0;
};

TEST_F(LargeDocument, ATextTooLargeToSendLeavesTheEarlierVersionWholeAndSaysSo) {
  ASSERT_TRUE(a.execute("INSERT INTO vault_documents (source, external_id, title, content) "
                        "VALUES ('connector:c1', 'plan', 'Plan, first draft', 'The first draft of the plan.')"));
  push();
  ASSERT_EQ(on_b("title"), "Plan, first draft");

  // The text grows beyond a frame and the title is edited.
  ASSERT_TRUE(a.execute("UPDATE vault_documents SET content = printf('%.*c', ?1, 'x'), title = 'Plan, final' "
                        "WHERE external_id = 'plan'",
                        {static_cast<std::int64_t>(kLarge)}));
  log::Capture cap;
  // The peak starts again from the resident size (the write's own peak, above it, is forgotten).
  const std::size_t peak_of_the_write = status_bytes("VmHWM");
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const std::size_t before = status_bytes("VmHWM");
  ASSERT_LT(before, peak_of_the_write) << "the peak could not be reset through /proc/self/clear_refs";
  push();
  const std::size_t growth = status_bytes("VmHWM") - before;
  RecordProperty("sender_peak_growth_mib", std::to_string(growth >> 20));
  EXPECT_LE(growth, 3 * kLarge) << "the sender's peak grew by " << (growth >> 20) << " MiB for a "
                                << (kLarge >> 20) << " MiB text";
  EXPECT_TRUE(cap.contains("[tcp_sync] Not sending the change of vault_documents.title"));
  EXPECT_EQ(mark, (*a.query_value("SELECT crsql_db_version()"))->as_int());

  // The receiver keeps the earlier title with the earlier text, and notes which device has a newer one.
  EXPECT_EQ(on_b("title"), "Plan, first draft");
  EXPECT_EQ(on_b("content"), "The first draft of the plan.");
  EXPECT_EQ(notes_on_b(), 1);
  auto too_large = too_large_to_sync(b);
  ASSERT_TRUE(too_large) << too_large.error().message;
  EXPECT_EQ(*too_large, (std::map<std::string, std::string>{{"connector:c1/plan", "node-a"}}));
  // A search hit of that document says so.
  ASSERT_TRUE(b.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) "
                        "VALUES ('connector:c1/plan', 'Plan, first draft', 'h-plan', 'node-a')"));
  ASSERT_TRUE(b.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) "
                        "VALUES ((SELECT id FROM documents WHERE hash_blake3 = 'h-plan'), 0, 'The first draft')"));
  const auto chunk = (*b.query_value("SELECT id FROM document_chunks WHERE content = 'The first draft'"))->as_int();
  auto hits = cite(b, {db::ChunkHit{.chunk_id = chunk, .content = "The first draft"}});
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).too_large_from, "node-a");

  // A later version that fits arrives whole and clears the note.
  ASSERT_TRUE(a.execute("UPDATE vault_documents SET content = 'The plan, shortened.', title = 'Plan, short' "
                        "WHERE external_id = 'plan'"));
  push();
  EXPECT_EQ(on_b("title"), "Plan, short");
  EXPECT_EQ(on_b("content"), "The plan, shortened.");
  EXPECT_EQ(notes_on_b(), 0);
  hits = cite(b, {db::ChunkHit{.chunk_id = chunk, .content = "The first draft"}});
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).too_large_from, std::nullopt);
}

}  // namespace
}  // namespace zembra::vault
