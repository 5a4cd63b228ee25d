// Ground-truth answers on a real SQLCipher database: the vault inventory (documents, folders by the
// vault's folder rule, connector sources, chunks and vectors) and the product help from the knowledge
// patches or the fixed text.
#include "query/ground_truth.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_fixture.h"
#include "retrieval/hybrid_search.h"

namespace zembra {
namespace {

using namespace query::pipeline;

// Each test works on its own pool, opened before the body and closed after it. The helpers write
// rows with plain SQL, so a test can build states such as a deleted file that still has vectors.
class GroundTruth : public test::DbTest {
 protected:
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  // A document with `chunks` chunks, the first `embedded` of them with a vector.
  void doc(const std::string& path, bool deleted = false, int chunks = 0, int embedded = 0) {
    // An ASSERT inside a helper returns from the helper alone; the test body carries on, with the
    // failure recorded.
    ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)",
                             {path, deleted}));
    // The highest id is the row just inserted, because a test adds its rows one after another on
    // this pool.
    const auto id = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    for (int i = 0; i < chunks; ++i) {
      // The subquery counts the chunks the document already has, so three calls give chunk_index
      // 0, 1 and 2.
      ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), 'text')", {id}));
      const auto chunk = (*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int();
      if (i < embedded) {
        // Each vector has a single 1 at the position of its chunk, so chunks of one document get
        // different unit vectors. This holds while `embedded` stays at or below 384, the length of
        // the vector.
        std::vector<float> v(384, 0.0f);
        v[static_cast<std::size_t>(i)] = 1.0f;
        ASSERT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                 {chunk, db::vector_json(v)}));
      }
    }
  }
  void folder(const std::string& path) {
    ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {path}));
  }
  // The source is stored exactly as given, with any "connector:" prefix, because shortening it is
  // the job of the code under test.
  void connector_doc(const std::string& source, const std::string& external_id) {
    ASSERT_TRUE(pool.execute("INSERT INTO vault_documents (source, external_id, title) VALUES (?1, ?2, 't')",
                             {source, external_id}));
  }
  // Replacing the row lets one test store value after value under the same key.
  void patches(const std::string& value) {
    ASSERT_TRUE(pool.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('knowledge_patches_cache', ?1)",
                             {value}));
  }

  db::DbPool pool;
};

TEST(GroundTruthPhrases, TheTwelvePhrasesInAnyLetterCase) {
  for (std::string_view phrase : kInventoryPhrases) EXPECT_TRUE(is_inventory_question(phrase)) << phrase;
  // The phrase may stand anywhere in the text: words follow it in the first case and precede it in
  // the second. A phrase cut short does not count, as "how many document" shows.
  struct Case {
    const char* text;
    bool inventory;
  } cases[] = {
      {"HOW MANY FILES are there?", true},
      {"Tell me: What's In My Vault", true},
      {"please LIST MY VAULT now", true},
      {"what is ZEMBRA?", false},
      {"how many document", false},
      {"what's in my vault?", true},
      {"what\u2019s in my vault", false},  // a typographic apostrophe is another character
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inventory_question(c.text), c.inventory) << c.text;
}

// Both kinds of slash separate components, and trailing ones are dropped first. A root has no
// component to show, so "C:\" and "/" come back whole. A last "." is skipped, giving "share",
// while a last ".." returns the stored path unchanged.
TEST(GroundTruthFolders, DisplayNameIsTheLastComponent) {
  struct Case {
    const char* stored;
    const char* name;
  } cases[] = {
      {"/home/me/Documents", "Documents"},
      {"/home/me/Documents/", "Documents"},
      {"C:\\Users\\me\\Reports\\", "Reports"},
      {"C:\\Users\\me\\Reports", "Reports"},
      {"C:\\", "C:\\"},
      {"D:/", "D:/"},
      {"/", "/"},
      {"/srv/share/./", "share"},
      {"/srv/share/..", "/srv/share/.."},
      {"notes", "notes"},
      {"/data/my_%files", "my_%files"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_display_name(c.stored), c.name) << c.stored;
}

TEST(GroundTruthFolders, ConnectorLabelsLoseEveryLeadingPrefix) {
  EXPECT_EQ(connector_label("connector:gdrive"), "gdrive");
  EXPECT_EQ(connector_label("connector:connector:nas"), "nas");
  EXPECT_EQ(connector_label("connector:"), "");
  // Prefixes are removed from the front only; one further inside stays part of the label.
  EXPECT_EQ(connector_label("gdrive:connector:x"), "gdrive:connector:x");
  // Only a count of exactly 1 takes the singular, so 0 reads "0 files".
  EXPECT_EQ(inventory_line("Docs", 1), "- **Docs** \u2014 1 file");
  EXPECT_EQ(inventory_line("Docs", 0), "- **Docs** \u2014 0 files");
}

// The live document count alone decides emptiness. Here it is 0, although there is a folder, a
// connector row and a deleted document with two embedded chunks.
TEST_F(GroundTruth, EmptyVaultSentenceEvenWithConnectorRows) {
  connector_doc("connector:gdrive", "a");
  doc("/v/deleted.txt", true, 2, 2);
  folder("/v");
  EXPECT_EQ(ground_truth_answer(pool, "How many files do I have?"),
            "Your vault is currently empty. Add documents via the Vault panel to get started.");
}

// The document and file nouns follow the count, but the closing line keeps "chunks" even for 1.
TEST_F(GroundTruth, OneDocumentInOneFolder) {
  folder("/home/me/Docs");
  doc("/home/me/Docs/a.txt", false, 1, 0);
  EXPECT_EQ(ground_truth_answer(pool, "what is in my vault"),
            "Your vault contains **1 document**:\n\n- **Docs** \u2014 1 file\n\n1 chunks indexed, 0/1 embedded.");
}

// The total is every live document: q1, q2, x, root, one, the aXb file, two and the 500 file make
// 8. The folder lines add up to only 5, because x, the aXb file and the 500 file lie in no indexed
// folder. Connector rows are listed but not added to the total. Live chunks are 3 + 1 = 4, with 2
// + 1 = 3 vectors.
TEST_F(GroundTruth, FoldersConnectorsAndChunks) {
  // Folders in path order; the prefix test ignores ASCII case and takes "_" and "%" literally.
  folder("C:\\Users\\me\\Reports\\");
  // A drive root already ends in its separator, so the inside test must not demand a second one
  // before "root.txt".
  folder("E:\\");
  folder("/data/a_b");
  folder("/data/50%");
  doc("c:/users/me/reports/q1.pdf", false, 3, 2);  // another drive-letter case still counts
  doc("C:\\Users\\me\\Reports\\sub\\q2.pdf", false, 1, 1);
  doc("C:\\Users\\me\\ReportsOld\\x.pdf");             // a sibling with the same beginning: not inside
  doc("E:\\root.txt");
  doc("/data/a_b/one.txt");
  doc("/data/aXb/not-matched-by-underscore.txt");
  doc("/data/50%/two.txt");
  doc("/data/500/not-matched-by-percent.txt");
  doc("/data/a_b/gone.txt", true, 4, 4);  // deleted: counted nowhere
  connector_doc("connector:gdrive", "1");
  connector_doc("connector:gdrive", "2");
  connector_doc("nas", "1");
  // This source has an empty label once its prefix is gone. It is still listed, as "- ****", and
  // comes first among the sources with 3 rows.
  connector_doc("connector:", "1");
  connector_doc("connector:", "2");
  connector_doc("connector:", "3");

  // Folders in path order ("/data/50%" < "/data/a_b" < "C:\\..." < "E:\\"), then sources by count.
  EXPECT_EQ(vault_inventory(pool),
            "Your vault contains **8 documents**:\n\n"
            "- **50%** \u2014 1 file\n"
            "- **a_b** \u2014 1 file\n"
            "- **Reports** \u2014 2 files\n"
            "- **E:\\** \u2014 1 file\n"
            "- **** \u2014 3 files\n"
            "- **gdrive** \u2014 2 files\n"
            "- **nas** \u2014 1 file\n"
            "\n4 chunks indexed, 3/4 embedded.");
}

TEST_F(GroundTruth, ReadFailuresCountAsZeroOrNothing) {
  doc("/v/a.txt", false, 2, 1);
  folder("/v");
  // With both tables out of reach, the folder and source lists come out empty while the document
  // and chunk counts still work. The expected text therefore has three line breaks in a row: two
  // after the heading and one before the chunk line.
  ASSERT_TRUE(pool.execute("DROP TABLE vault_documents"));
  ASSERT_TRUE(pool.execute("ALTER TABLE indexed_folders RENAME TO folders_gone"));
  EXPECT_EQ(vault_inventory(pool), "Your vault contains **1 document**:\n\n\n2 chunks indexed, 1/2 embedded.");
}

TEST_F(GroundTruth, ProductHelpFromPatchesOrTheFixedText) {
  const std::string help = kProductHelpText;
  EXPECT_TRUE(help.starts_with("**What is ZEMBRA?**\n\nZEMBRA is a private, locally-running AI assistant"));
  EXPECT_TRUE(help.ends_with("never sent to any server.\n"));
  // A bold heading takes four asterisks, two on each side, so seven headings need 28.
  EXPECT_EQ(std::count(help.begin(), help.end(), '*') / 4, 7);  // seven bold headings
  std::size_t separators = 0;
  // Seven sections need six separators between them. The search resumes one character after each
  // match, so none is skipped.
  for (std::size_t at = help.find("\n\n---\n\n"); at != std::string::npos; at = help.find("\n\n---\n\n", at + 1))
    ++separators;
  EXPECT_EQ(separators, 6u);

  // No row.
  EXPECT_EQ(product_help(pool, "what is zembra"), help);

  // The entries differ on purpose: the second has a number among its keywords, the third has no
  // title and the fourth no content. "How do I BACKUP?" matches the keyword of both the first and
  // the fourth, yet the answer holds only the first, since an entry without content adds nothing.
  const std::string entries =
      R"([{"title":"Backups","content":"Back up from Settings.","keywords":["backup","restore"]},)"
      R"({"title":"Vault Sync","content":"Sync over the LAN.","keywords":[7,"LAN"]},)"
      R"({"content":"No title here.","keywords":["pricing"]},)"
      R"({"title":"Empty","keywords":["backup"]}])";
  struct Case {
    std::string stored;
    std::string question;
    std::string answer;
  } cases[] = {
      // A keyword as stored, lower-cased question.
      {entries, "How do I BACKUP?", "**Backups**\n\nBack up from Settings."},
      // Keywords are not lower-cased: "LAN" never matches; the lower-cased title does.
      {entries, "tell me about vault sync on my lan", "**Vault Sync**\n\nSync over the LAN."},
      // The default title.
      {entries, "pricing?", "**ZEMBRA Information**\n\nNo title here."},
      // Nothing matches: every entry with content, in stored order.
      {entries, "hello",
       "**Backups**\n\nBack up from Settings.\n\n---\n\n**Vault Sync**\n\nSync over the LAN.\n\n---\n\n"
       "**ZEMBRA Information**\n\nNo title here."},
      // Only an entry without content matches: the empty text.
      {R"([{"title":"Empty","keywords":["backup"]}])", "backup", ""},
      {"[]", "backup", help},
      {R"({"title":"x"})", "x", help},
      {"not json", "x", help},
      {"ENC:AAECAwQFBgcICQoLDA0ODw==", "backup", help},  // sealed: read as stored, so unreadable
  };
  for (const auto& c : cases) {
    patches(c.stored);
    EXPECT_EQ(product_help(pool, c.question), c.answer) << c.stored << " / " << c.question;
    // None of these questions holds an inventory phrase, so the general entry point has to give
    // the same text as product_help.
    EXPECT_EQ(ground_truth_answer(pool, c.question), c.answer);
  }
}

}  // namespace
}  // namespace zembra
