// vault_search: the query embedded by the real ONNX Runtime with the tiny sentence model, the hybrid
// retrieval on a real database, and the citation of each hit.
#include "vault/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <random>

#include "db/db_fixture.h"
#include "embed/onnx_embed.h"
#include "embed/tests_async.h"
#include "ivf/ivf.h"
#include "ivf/pq_commands.h"
#include "retrieval/hybrid_search.h"
#include "support/test_env.h"
#include "vault/node_id.h"

namespace zembra {
namespace {

// Gives each test an open database and an embedder that runs on the files of the build directory.
// The environment settings are members, so they are in place before the constructor body
// configures the embedder.
class VaultSearch : public test::DbTest {
 protected:
  VaultSearch()
      : ort_("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()),
        models_("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()) {
    // The processor check is forced to true, so the tests that need vectors do not depend on the
    // machine they run on.
    onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  }
  // The destructor body runs before the members are destroyed, so the embedder is reset while both
  // environment settings still hold. This also undoes a configuration that a test body has
  // replaced.
  ~VaultSearch() override { onnx_embed::configure({}); }
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  // A document of one embedded chunk; gives the chunk id.
  std::int64_t add(const std::string& path, const std::string& text, std::optional<std::string> node) {
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, indexed_by_node_id) VALUES (?1, ?2, ?3)",
                             {path, name, node}));
    // MAX(id) is the row just inserted only while nothing else writes to this database; the tests
    // call this helper before they start any concurrent work.
    const auto doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    // The subquery numbers the chunk by those the document already has, which is 0 for a new
    // document.
    EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)", {doc, text}));
    const auto id = (*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int();
    auto v = embed_now(text);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    // A failed embedding is already recorded as a test failure; the chunk then stays without a
    // vector and the caller still gets a valid id.
    if (!v) return id;
    EXPECT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                             {id, db::vector_json(*v)}));
    return id;
  }

  db::DbPool pool;
  test::ScopedEnv ort_, models_;
};

// The query repeats the planted sentence word for word, so both embed to the same vector and the
// keywords match as well. That makes the first place certain without relying on how well the tiny
// model ranks.
TEST_F(VaultSearch, FindsThePlantedSentenceFirstWithItsCitation) {
  add("/vault/notes/a.txt", "The weekly grocery list has apples and bread.", "node-a");
  const auto planted = add("/vault/old/b.md", "The lighthouse keeper counts seventeen herons at dawn.", std::nullopt);
  add("/vault/c.txt", "Quarterly invoices are due at the end of March.", "node-a");
  auto answer = run_now(vault::search(pool, "The lighthouse keeper counts seventeen herons at dawn."));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->keyword_only);
  const auto* hits = &answer->hits;
  ASSERT_FALSE(hits->empty());
  // The planted document was added without a node id, so its citation carries none, and the JSON
  // below shows null rather than leaving the key out.
  EXPECT_EQ((*hits)[0], (vault::VaultSearchHit{planted, "The lighthouse keeper counts seventeen herons at dawn.",
                                                "b.md", "/vault/old/b.md", std::nullopt}));
  EXPECT_EQ(vault::serialize_search_hit((*hits)[0]),
            R"({"chunk_id":)" + std::to_string(planted) +
                R"(,"content":"The lighthouse keeper counts seventeen herons at dawn.","filename":"b.md",)"
                R"("source_path":"/vault/old/b.md","indexed_by_node_id":null,"too_large_from":null})");
  // Nothing found: an empty array.
  ASSERT_TRUE(pool.execute("UPDATE documents SET is_deleted = TRUE"));
  // Chunks, vectors and keyword rows are all still there; the deletion mark on the documents alone
  // must hide them. The embedding works, so the flag stays false although nothing is found.
  auto none = run_now(vault::search(pool, "lighthouse"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(vault::serialize_search_answer(*none), R"({"hits":[],"keyword_only":false})");
}

TEST_F(VaultSearch, CitationsKeepTheFusedOrderAndLeaveOutVanishedChunks) {
  const auto a = add("/v/a.txt", "alpha", "n1");
  const auto b = add("/v/b.txt", "beta", "n2");
  // The input puts the higher id first and an unknown id in the middle: b, 999999, a has to come
  // out as b, a. Sorting by id would swap them, and an unknown chunk is skipped, not an error.
  auto cited = vault::cite(pool, {{b, "beta"}, {999999, "gone"}, {a, "alpha"}});
  ASSERT_TRUE(cited);
  ASSERT_EQ(cited->size(), 2u);
  EXPECT_EQ((*cited)[0].chunk_id, b);
  EXPECT_EQ((*cited)[0].indexed_by_node_id, "n2");
  EXPECT_EQ((*cited)[1].chunk_id, a);
  EXPECT_EQ(vault::serialize_search_hits(*cited).front(), '[');

  // With the table renamed the lookup itself fails, which must be reported and not be taken for
  // chunks that have vanished.
  ASSERT_TRUE(pool.execute("ALTER TABLE documents RENAME TO documents_gone"));
  auto failed = vault::cite(pool, {{a, "alpha"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Citation resolution failed: no such table: documents");
}

// A content that two devices keep is two rows, each with its chunks: a chunk found in both is shown once,
// as this device's copy when it keeps one (its path and its node), else as the copy found first.
TEST_F(VaultSearch, AContentKeptByTwoDevicesIsShownOnceThisDevicesCopyFirst) {
  // This has to be the id stored in the database, since that is what marks a copy as this device's
  // own.
  const std::string self = *vault::get_or_create_node_id(pool);
  // Adds one device's copy of a content and gives its chunk ids in chunk order, so ids[1] is the
  // chunk "part 1". Copies with the same hash stand for the same content.
  auto copy = [&](const std::string& path, const std::string& hash, const std::string& node, int chunks) {
    EXPECT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) "
                             "VALUES (?1, 'note.txt', ?2, ?3)",
                             {path, hash, node}));
    const auto doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < chunks; ++i) {
      EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, ?2, ?3)",
                               {doc, i, "part " + std::to_string(i)}));
      ids.push_back((*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int());
    }
    return ids;
  };
  const auto theirs = copy("/b/note.txt", "h-shared", "node-b", 2);
  const auto mine = copy("/a/note.txt", "h-shared", self, 2);
  const auto only_theirs = copy("/c/other.txt", "h-other", "node-c", 1);
  const auto also_theirs = copy("/d/other.txt", "h-other", "node-d", 1);
  // Six hits become three. theirs[1] and mine[1] merge into mine[1]; also_theirs[0] and
  // only_theirs[0] merge into the one listed first, although its id is higher; mine[0] and
  // theirs[0] merge into mine[0]. The text "part 0" occurs under both hashes and still gives two
  // hits, so equal text alone does not merge chunks.
  auto cited = vault::cite(pool, {{theirs[1], "part 1"}, {mine[1], "part 1"}, {also_theirs[0], "part 0"},
                                  {only_theirs[0], "part 0"}, {mine[0], "part 0"}, {theirs[0], "part 0"}});
  ASSERT_TRUE(cited) << cited.error().message;
  ASSERT_EQ(cited->size(), 3u) << vault::serialize_search_hits(*cited);
  // This device's copy takes the place of the other copy that was ranked above it, so the merged
  // hit keeps the better position.
  EXPECT_EQ((*cited)[0].chunk_id, mine[1]);
  EXPECT_EQ((*cited)[0].source_path, "/a/note.txt");
  EXPECT_EQ((*cited)[0].indexed_by_node_id, self);
  EXPECT_EQ((*cited)[1].chunk_id, also_theirs[0]);
  EXPECT_EQ((*cited)[1].indexed_by_node_id, "node-d");
  EXPECT_EQ((*cited)[2].chunk_id, mine[0]);
  EXPECT_EQ((*cited)[2].content, "part 0");
}

// A query that cannot be embedded (here: the processor lacks AVX2; offline or before the model arrives the
// load fails the same way) is answered from the keyword index alone, flagged; the embedding's error is the
// reply only when the keyword search fails too.
TEST_F(VaultSearch, WithoutAnEmbeddingTheKeywordIndexAnswersAlone) {
  const auto herons = add("/vault/herons.txt", "The lighthouse keeper counts seventeen herons at dawn.", "node-a");
  add("/vault/bread.txt", "The weekly grocery list has apples and bread.", "node-a");
  // The switch comes after both add calls, because they need a working embedder to store their
  // vectors.
  onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return false; }});
  auto r = run_now(vault::search(pool, "herons"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->keyword_only);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0], (vault::VaultSearchHit{herons, "The lighthouse keeper counts seventeen herons at dawn.",
                                               "herons.txt", "/vault/herons.txt", "node-a"}));
  // The first 20 characters reach just past the first key, which checks the shape without spelling
  // out the chunk id.
  EXPECT_EQ(vault::serialize_search_answer(*r).substr(0, 20), R"({"hits":[{"chunk_id")");
  EXPECT_NE(vault::serialize_search_answer(*r).find(R"("keyword_only":true})"), std::string::npos);

  // A keyword search that runs and matches nothing counts as an answer, so the embedding's error
  // stays hidden and only the flag tells of it.
  auto nothing = run_now(vault::search(pool, "pelicans"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(vault::serialize_search_answer(*nothing), R"({"hits":[],"keyword_only":true})");

  // Without its table the keyword search fails as well, and the caller then sees the embedding's
  // error, not the one about the table.
  ASSERT_TRUE(pool.execute("DROP TABLE fts_chunks"));
  auto failed = run_now(vault::search(pool, "herons"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Embedding failed: ONNX unavailable: CPU lacks AVX2");
}

TEST_F(VaultSearch, AnswersWhileARetrainingRuns) {
  const std::string planted = "The lighthouse keeper counts seventeen herons at dawn.";
  const auto id = add("/vault/planted.txt", planted, std::nullopt);
  // 300 more chunks with random unit vectors, then a codebook: the PQ road answers.
  {
    // The fixed seed gives the same filler vectors on each run, so the ranking does not vary
    // between runs.
    std::mt19937 rng(4);
    std::normal_distribution<float> g;
    // One connection is held for the whole block: BEGIN and COMMIT must reach the same one, and
    // last_insert_rowid is kept per connection. It goes out of scope before the training below.
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("BEGIN"));
    ASSERT_TRUE((*conn)->execute("INSERT INTO documents (source_path, filename) VALUES ('/vault/filler.txt', 'filler.txt')"));
    const auto doc = (*conn)->last_insert_rowid();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), 'filler')", {doc}));
      std::vector<float> v(384);
      double sum = 0;
      for (float& x : v) {
        x = g(rng);
        sum += double(x) * x;
      }
      // Dividing by the root of the summed squares gives length 1; for example 3 and 4 sum to 25
      // and become 0.6 and 0.8.
      for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
      // The row id is read before this insert runs, so it is still that of the chunk added just
      // above.
      ASSERT_TRUE((*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                   {(*conn)->last_insert_rowid(), db::vector_json(v)}));
    }
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  }
  ASSERT_TRUE(pq::train(pool));

  // The retraining stops before it writes and again inside its write transaction; vault_search answers
  // at both points, from the index that is committed.
  std::vector<std::int64_t> first_hits;
  // The 300 fillers and the planted chunk make 301, just over the minimum set here and far below
  // the load cap.
  ivf::RetrainOptions options{.min_chunks = 300, .load_cap = 2'000'000, .pause = {}};
  // The callback runs inside retrain_index and holds the retraining at that stage until it
  // returns. It captures locals by reference, which is fine as they outlive the call.
  options.pause = [&](std::string_view stage) {
    if (stage == "start") return;
    // The search runs on its own thread so that one blocked by the retraining shows up as a
    // timeout naming the stage.
    auto asked = std::async(std::launch::async, [&] { return run_now(vault::search(pool, planted)); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << stage;
    auto answer = asked.get();
    // A failed ASSERT leaves only this lambda, not the test. The retraining goes on, and
    // first_hits ends up short, which the comparison below catches too.
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_FALSE(answer->hits.empty()) << stage;
    first_hits.push_back(answer->hits[0].chunk_id);
  };
  ASSERT_EQ(ivf::retrain_index(pool, options).value(), "IVF_TRAINED: 301 chunks, 64 cells");
  // Two equal entries show both that the callback ran at exactly two stages after "start" and that
  // the planted chunk came first each time.
  EXPECT_EQ(first_hits, (std::vector<std::int64_t>{id, id}));
  // Asked once more after the retraining has finished, the search must still put the planted chunk
  // first.
  auto after = run_now(vault::search(pool, planted));
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->hits.empty());
  EXPECT_EQ(after->hits[0].chunk_id, id);
}

}  // namespace
}  // namespace zembra
