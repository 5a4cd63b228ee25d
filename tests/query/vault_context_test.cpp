// Vault retrieval for a chat turn on a real SQLCipher database: the question embedded by the real ONNX
// Runtime with the tiny sentence model, the hybrid retrieval, the keyword-only fallback and the listing.
#include "query/vault_context.h"

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "embed/onnx_embed.h"
#include "embed/tests_async.h"
#include "platform/log.h"
#include "retrieval/hybrid_search.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using namespace query::pipeline;

TEST(VaultPhrases, WantsVaultAndListing) {
  struct Case {
    const char* text;
    bool wants, listing;
  } cases[] = {
      {"Summarise MY DOCUMENTS about taxes", true, false},
      {"what's in my vault?", true, true},
      {"What is in my head", true, true},
      {"what do I have on Tuesday", true, true},
      {"search my knowledge base for invoices", true, false},
      {"summarize my knowledge base", true, false},
      {"My Knowledge Base", true, true},
      {"open my notes", true, false},
      {"my files", true, false},
      {"what's the weather", false, false},
      {"documents of mine", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_vault(c.text), c.wants) << c.text;
    EXPECT_EQ(is_listing_request(c.text), c.listing) << c.text;
  }
}

TEST(VaultPhrases, SegmentTexts) {
  // Chunks keep the order they are given in, here 42, 7, 19, so the caller's ranking survives. The
  // rule stands between chunks and not after the last one.
  EXPECT_EQ(chunk_context_text({{42, "forty-two"}, {7, "seven"}, {19, "nineteen"}}),
            "[[42]] forty-two\n\n---\n\n[[7]] seven\n\n---\n\n[[19]] nineteen");
  // Equal names are listed as often as they occur, and the text ends without a line break.
  EXPECT_EQ(listing_text({"a.txt", "a.txt", "b.pdf"}), "Indexed documents in the vault:\n- a.txt\n- a.txt\n- b.pdf");
}

class VaultContext : public test::DbTest {
 protected:
  // The member initialisers set both environment variables before the constructor body runs, so
  // the library and model paths are in place when the embedder is configured.
  VaultContext()
      : ort_("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()),
        models_("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()) {
    // The processor check is replaced by a fixed answer, so the embedding does not depend on the
    // machine that runs the tests. Answering false instead is how a test turns the local embedding
    // off.
    onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  }
  // The members are destroyed after this body, so the embedder is reset while the two environment
  // variables are still set.
  ~VaultContext() override { onnx_embed::configure({}); }
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  // A document of one chunk, embedded with the tiny model; gives the chunk id.
  std::int64_t add(const std::string& filename, const std::string& text, bool deleted = false) {
    // The path is built from the file name, so adding the same name twice gives two documents with
    // equal path and name. The listing test needs that.
    EXPECT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, ?2, ?3)",
                             {"/vault/" + filename, filename, deleted}));
    // The greatest id is taken for the row just inserted, which holds as long as ids grow and
    // nothing else inserts in between.
    const auto doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    // The chunk index is the number of chunks the document already has. The document is new here,
    // so the index is 0.
    EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)", {doc, text}));
    const auto id = (*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int();
    auto v = embed_now(text);
    // The function returns a value, so a fatal ASSERT cannot be used. After a failed embedding the
    // chunk stays without a vector and its id is still returned.
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    if (v)
      EXPECT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                               {id, db::vector_json(*v)}));
    return id;
  }
  VaultFound find(std::string standalone, std::string session_type = "chat", bool listing = false) {
    // With no embed function given, the retrieval uses the local model, so the last configure call
    // decides whether there is a query vector.
    return run_now(retrieve_vault_context(pool, {.standalone = std::move(standalone),
                                                 .session_type = std::move(session_type), .listing = listing,
                                                 .embed = {}}));
  }

  db::DbPool pool;
  test::ScopedEnv ort_, models_;
};

TEST_F(VaultContext, ChunkSearchFindsThePlantedChunkWithItsId) {
  add("groceries.txt", "The weekly grocery list has apples and bread.");
  // The planted chunk goes in between two others, so neither the lowest nor the highest id would
  // pass by chance. The question repeats its text word for word, which favours it by vector and by
  // keyword.
  const auto planted = add("birds.md", "The lighthouse keeper counts seventeen herons at dawn.");
  add("invoices.txt", "Quarterly invoices are due at the end of March.");
  auto found = find("The lighthouse keeper counts seventeen herons at dawn.");
  ASSERT_FALSE(found.chunk_ids.empty());
  EXPECT_LE(found.chunk_ids.size(), 5u);
  EXPECT_EQ(found.chunk_ids.front(), planted);
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->name, "VAULT_CONTEXT");
  EXPECT_EQ(found.segment->kind, 1);
  // Only the start is compared, since other chunks may follow the best one.
  EXPECT_TRUE(found.segment->text.starts_with("[[" + std::to_string(planted) +
                                              "]] The lighthouse keeper counts seventeen herons at dawn."))
      << found.segment->text;
}

TEST_F(VaultContext, WithoutAnEmbeddingTheKeywordSearchAnswers) {
  add("birds.md", "The lighthouse keeper counts seventeen herons at dawn.");
  const auto invoices = add("invoices.txt", "Quarterly invoices are due at the end of March.");
  // This comes after the add calls because they need a working embedder to store their vectors.
  // From here on a question gets no vector.
  onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return false; }});
  log::Capture logs;
  auto found = find("invoices, March?");
  // The comma and the question mark do not disturb the word match, and the exact list shows that
  // the chunk about herons stays out.
  EXPECT_EQ(found.chunk_ids, (std::vector<std::int64_t>{invoices}));
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->text, "[[" + std::to_string(invoices) + "]] Quarterly invoices are due at the end of March.");
  EXPECT_TRUE(logs.contains("[rag] no local embedding \u2014 using BM25-only search"));

  // Every word must be present; none found: the note outside "chat" sessions only.
  auto none_chat = find("invoices herons");
  // Each of the two words occurs in a chunk, but no chunk has both.
  EXPECT_TRUE(none_chat.chunk_ids.empty());
  EXPECT_FALSE(none_chat.segment);
  auto none_knowledge = find("invoices herons", "knowledge");
  ASSERT_TRUE(none_knowledge.segment);
  EXPECT_EQ(none_knowledge.segment->text, "No relevant content was found in the vault for this query.");
  // Only punctuation: no statement, the same outcome.
  auto punct = find("?!...", "knowledge");
  EXPECT_TRUE(punct.chunk_ids.empty());
  ASSERT_TRUE(punct.segment);
  EXPECT_EQ(punct.segment->text, kNoVaultMatchNote);
  EXPECT_FALSE(find("?!...").segment);
}

// A vector of zeros has no direction to compare. It has the usual 384 values, so its content and
// not its size sends the search to the keywords.
TEST_F(VaultContext, AZeroQueryVectorCountsAsNoEmbedding) {
  const auto invoices = add("invoices.txt", "Quarterly invoices are due at the end of March.");
  log::Capture logs;
  VaultRequest req{.standalone = "quarterly invoices", .session_type = "chat", .listing = false,
                   .embed = [](std::string) -> asio::awaitable<Result<std::vector<float>>> {
                     co_return std::vector<float>(384, 0.0f);
                   },
                   .embed_limit = std::chrono::seconds(15)};
  auto found = run_now(retrieve_vault_context(pool, std::move(req)));
  EXPECT_EQ(found.chunk_ids, (std::vector<std::int64_t>{invoices}));
  EXPECT_TRUE(logs.contains("[rag] no local embedding"));
}

TEST_F(VaultContext, ASlowEmbeddingIsLeftAtTheTurnsLimit) {
  const auto invoices = add("invoices.txt", "Quarterly invoices are due at the end of March.");
  VaultRequest req{.standalone = "quarterly invoices", .session_type = "chat", .listing = false,
                   .embed = [](std::string) -> asio::awaitable<Result<std::vector<float>>> {
                     // The lambda captures nothing, so the suspended coroutine does not depend on
                     // the lambda object staying alive.
                     asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
                     co_await t.async_wait(asio::use_awaitable);
                     co_return std::vector<float>(384, 1.0f);
                   },
                   .embed_limit = std::chrono::milliseconds(100)};
  // The clock starts after add, whose own embedding takes time too. The bound of 3 seconds lies
  // between the limit of 100 ms and the 5 seconds the embedding would need.
  const auto start = std::chrono::steady_clock::now();
  auto found = run_now(retrieve_vault_context(pool, std::move(req)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(found.chunk_ids, (std::vector<std::int64_t>{invoices}));
}

TEST_F(VaultContext, ListingNamesLiveDocumentsOrNotesAnEmptyVault) {
  // The steps build on each other: an empty vault, then documents, then a missing table. Outside
  // "chat" the empty vault gets a note, in "chat" it gets no segment.
  auto empty_chat = find("what's in my vault", "chat", true);
  EXPECT_FALSE(empty_chat.segment);
  auto empty_knowledge = find("what's in my vault", "knowledge", true);
  ASSERT_TRUE(empty_knowledge.segment);
  EXPECT_EQ(empty_knowledge.segment->text, "The vault is currently empty. No documents have been indexed yet.");

  add("b.pdf", "bee");
  add("a.txt", "ay");
  add("gone.txt", "gone", true);
  add("a.txt", "another a");
  auto listed = find("what's in my vault", "chat", true);
  ASSERT_TRUE(listed.segment);
  // The names come back sorted although b.pdf was added first, both a.txt documents are shown, and
  // the deleted one is left out.
  EXPECT_EQ(listed.segment->text, "Indexed documents in the vault:\n- a.txt\n- a.txt\n- b.pdf");
  EXPECT_TRUE(listed.chunk_ids.empty());

  // Renaming the table makes the listing query fail. It has to be the last step, since add and the
  // listing both read that table.
  ASSERT_TRUE(pool.execute("ALTER TABLE documents RENAME TO documents_gone"));
  auto failed = find("what's in my vault", "planning", true);
  ASSERT_TRUE(failed.segment);
  // A failed read ends in the same kind of note as an empty vault and does not reach the caller as
  // an error.
  EXPECT_EQ(failed.segment->text, kEmptyVaultNote);
}

}  // namespace
}  // namespace zembra
