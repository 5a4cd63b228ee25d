// Vault topics: the keyword rule, the clustering and each source of labels, on a real encrypted database.
#include "vault/topics.h"

#include <gtest/gtest.h>

#include <cstring>

#include "db/db_fixture.h"

namespace zembra::vault {
namespace {

TEST(TopicKeywords, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Invoice INVOICE invoices, payment due.", "Invoice"},
      {"this that with from have will", std::nullopt},  // stop words only
      {"a an the of to", std::nullopt},                  // shorter than 4 bytes
      {"12345 678", std::nullopt},
      {"abc1defg", "Defg"},
      {"\xC3\xA9te", "\xC3\x89te"},                       // 4 bytes: a candidate
      {"\xC3\x84rzte \xC3\x84rzte", "\xC3\x84rzte"},
      {"stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},          // only the first character is upper-cased
      {"\xC3\x9F" "abc", "SSabc"},                        // whose upper case is two characters
      {"under_score", "Under"},                           // "_" separates; "score" met later, same count
      {"", std::nullopt},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(topic_keywords(text), label) << text;
}

TEST(ClusterTopicVectors, StartsAndPasses) {
  EXPECT_TRUE(cluster_topic_vectors({}, 3).empty());
  const std::vector<TopicVector> three = {{1, {1, 0, 0}}, {2, {0, 1, 0}}, {3, {0, 0, 1}}};
  EXPECT_TRUE(cluster_topic_vectors(three, 0).empty());
  // k = 3: each vector its own starting centre.
  EXPECT_EQ(cluster_topic_vectors(three, 3), (std::vector<std::size_t>{0, 1, 2}));
  // k = 1: one pass, everything in cluster 0.
  EXPECT_EQ(cluster_topic_vectors(three, 1), (std::vector<std::size_t>{0, 0, 0}));
  // Two groups; starts at items 0 and 2 (step 2).
  const std::vector<TopicVector> groups = {
      {1, {1, 0.1f}}, {2, {1, 0.2f}}, {3, {0.1f, 1}}, {4, {0.2f, 1}}};
  EXPECT_EQ(cluster_topic_vectors(groups, 2), (std::vector<std::size_t>{0, 0, 1, 1}));
  // An all-zero vector is at distance 1 from everything: it stays in cluster 0.
  const std::vector<TopicVector> zero = {{1, {0, 0}}, {2, {0, 1}}};
  EXPECT_EQ(cluster_topic_vectors(zero, 2), (std::vector<std::size_t>{0, 1}));
}

class TopicsTest : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }

  // A live document with one chunk per text; `vectors` gives each chunk's vector (none when empty).
  std::int64_t add_document(const std::string& path, const std::vector<std::string>& chunks,
                            const std::vector<std::vector<float>>& vectors = {}, int age_seconds = 0) {
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3, created_at) "
                              "VALUES (?1, 'f', ?1, datetime('now', ?2))",
                              {path, "-" + std::to_string(age_seconds) + " seconds"}));
    const std::int64_t doc = pool_.query_value("SELECT MAX(id) FROM documents")->value().as_int();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)",
                                {doc, chunks[i], static_cast<std::int64_t>(i)}));
      if (i < vectors.size()) {
        std::vector<float> v = vectors[i];
        v.resize(384, 0.0f);
        db::Blob blob(v.size() * 4);
        std::memcpy(blob.data(), v.data(), blob.size());
        const std::int64_t chunk = pool_.query_value("SELECT MAX(id) FROM document_chunks")->value().as_int();
        EXPECT_TRUE(pool_.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", {chunk, blob}));
      }
    }
    return doc;
  }
  void add_folder(const std::string& path) { ASSERT_TRUE(pool_.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {path})); }
  std::vector<std::string> topics() {
    auto t = get_topics(pool_);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : std::vector<std::string>{};
  }

  db::DbPool pool_;
};

TEST_F(TopicsTest, EmptyVault) { EXPECT_EQ(topics(), std::vector<std::string>{}); }

TEST_F(TopicsTest, NonEmptyFoldersAreTheLabels) {
  for (const char* f : {"C:\\e", "C:\\a", "C:\\d", "C:\\c", "C:\\b", "C:\\empty"}) add_folder(f);
  add_document("C:\\b\\1.txt", {"budget budget"});
  add_document("C:\\a\\1.txt", {"alpha"});
  EXPECT_EQ(topics(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
  add_document("C:\\c\\1.txt", {"x"});
  add_document("C:\\d\\1.txt", {"x"});
  add_document("c:\\E\\1.txt", {"x"});  // the prefix ignores ASCII case
  EXPECT_EQ(topics(), (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c", "C:\\d"}));
}

TEST_F(TopicsTest, SmallVaultTakesTheNewestFirstChunks) {
  add_folder("/empty");
  add_document("/v/1.txt", {"Invoice INVOICE invoices, payment due.", "contract contract contract"}, {}, 30);
  add_document("/v/2.txt", {"invoice again"}, {}, 20);
  add_document("/v/3.txt", {"Contract terms"}, {}, 10);
  auto t = topics();
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"Contract", "Invoice"}));
}

TEST_F(TopicsTest, ClustersOfALargerVault) {
  // Nine documents: two groups of vectors; the representatives' chunks name them.
  for (int i = 0; i < 5; ++i) add_document("/v/a" + std::to_string(i), {"alpha words alpha"}, {{1, 0.01f * i}});
  for (int i = 0; i < 4; ++i) add_document("/v/b" + std::to_string(i), {"bravo words bravo"}, {{0.01f * i, 1}});
  // Both groups are found, each labelled once.
  auto t = topics();
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"Alpha", "Bravo"}));
}

TEST_F(TopicsTest, WithoutVectorsTheFallbackKeepsRepeats) {
  for (int i = 0; i < 9; ++i) add_document("/v/" + std::to_string(i), {i < 2 ? "ledger ledger" : "x"}, {}, 100 - i);
  // The four newest: 8, 7, 6, 5 ("x": no label) — make the two newest share a keyword.
  ASSERT_TRUE(pool_.execute("UPDATE document_chunks SET content = 'ledger ledger' WHERE doc_id IN "
                            "(SELECT id FROM documents ORDER BY created_at DESC LIMIT 2)"));
  EXPECT_EQ(topics(), (std::vector<std::string>{"Ledger", "Ledger"}));
}

TEST_F(TopicsTest, AFailingCountIsTheDatabasesMessage) {
  ASSERT_TRUE(pool_.execute("ALTER TABLE documents RENAME TO d2"));
  auto t = get_topics(pool_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "no such table: documents");
}

}  // namespace
}  // namespace zembra::vault
