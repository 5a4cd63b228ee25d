// Vault statistics, folder counts, clear-all, the folder list and folder removal on a real encrypted
// database.
#include "vault/stats.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/log.h"
#include "vault/vault_db_fixture.h"

namespace zembra::vault {
namespace {

// Each test fills the inherited database through add_document, add_folder and soft_delete, calls a
// vault function on pool_, and then checks both the returned value and the rows left behind.
// Removal only sets is_deleted, so the tests keep the ids that add_document returns and ask
// deleted(id) afterwards. The folder tests rest on one matching rule: a document belongs to a
// folder if its path equals the folder or continues it after a separator. That is why names which
// merely share leading letters, such as "C:\ab" beside "C:\a", recur in the data.
class VaultStatsTest : public test::VaultDbTest {
 protected:
  // A live document with `chunks` chunks, `vectors` of them embedded.
  std::int64_t add_document(const std::string& path, std::optional<std::int64_t> size = std::nullopt, int chunks = 1,
                            int vectors = 0) {
    // The running number gives each document added here its own third value, so no two of them
    // look like the same content.
    const std::int64_t doc = insert_document(path, "f", std::to_string(++seq_), size);
    add_chunks(doc, chunks, vectors);
    return doc;
  }
  // A failed ASSERT in this void helper leaves only the helper; the test itself goes on. The
  // chunks and vectors of the document stay in their tables, so a count has to look at is_deleted
  // to skip them.
  void soft_delete(std::int64_t id) { ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = TRUE WHERE id = ?1", {id})); }
  std::map<std::string, std::int64_t> counts() {
    // The map makes the comparison independent of the order returned; the order itself is checked
    // on the serialized text.
    auto v = folder_counts(pool_);
    return {v.begin(), v.end()};
  }
};

TEST_F(VaultStatsTest, StatisticsOfLiveDocumentsOnly) {
  auto s = get_stats(pool_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(serialize_vault_stats(*s),
            R"({"total_documents":0,"total_chunks":0,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");

  add_document("/v/a.txt", 100, 3, 2);
  add_document("/v/b.txt", std::nullopt, 2, 0);  // NULL size counts 0
  const auto gone = add_document("/v/c.txt", 1000, 4, 4);
  soft_delete(gone);
  s = get_stats(pool_);
  ASSERT_TRUE(s);
  // a.txt brings 3 chunks and 100 bytes, b.txt 2 chunks and no size: 2 documents, 5 chunks, 100
  // bytes. The indexed count of 2 is a.txt's two vectors, so it counts embedded chunks and not
  // documents. The deleted c.txt would have added 4 chunks, 4 vectors and 1000 bytes.
  EXPECT_EQ(*s, (VaultStats{2, 5, 100, 2, true}));

  // All sizes NULL: 0, not null.
  ASSERT_TRUE(pool_.execute("UPDATE documents SET size_bytes = NULL"));
  EXPECT_EQ(get_stats(pool_)->total_size_bytes, 0);
}

TEST_F(VaultStatsTest, WithoutTheVectorTableTheStatisticsStillAnswer) {
  add_document("/v/a.txt", 5, 2, 1);
  // Losing this table is not an error: the indexed count falls to 0, vec_available turns false and
  // the other figures stay right.
  ASSERT_TRUE(pool_.execute("DROP TABLE vec_embeddings"));
  auto s = get_stats(pool_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (VaultStats{1, 2, 5, 0, false}));
}

TEST_F(VaultStatsTest, AFailingCountIsTheDatabasesOwnMessage) {
  // Unlike the vector table, the chunk table is required, so its absence fails the whole call.
  ASSERT_TRUE(pool_.execute("DROP TABLE document_chunks"));
  auto s = get_stats(pool_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no such table: document_chunks");
}

TEST_F(VaultStatsTest, FolderCountsUseTheFolderRule) {
  EXPECT_EQ(serialize_folder_counts(folder_counts(pool_)), "{}");
  for (const char* f : {"C:\\Docs", "C:\\Docs\\", "C:\\Docs\\sub", "C:\\my_docs", "C:\\Docs2", "c:\\DOCS"}) add_folder(f);
  add_document("C:\\Docs\\a.txt");
  add_document("C:/Docs/sub/b.md");
  add_document("C:\\Docs2\\c.txt");
  add_document("c:\\docs\\d.txt");      // the prefix ignores ASCII case
  add_document("C:\\myXdocs\\e.txt");   // "_" matches only itself
  add_document("C:\\Docs");             // equal to the folder
  soft_delete(add_document("C:\\Docs\\gone.txt"));
  // "C:\Docs" gets a.txt, sub/b.md, d.txt and the document equal to the folder itself. Both
  // separators count as the same when prefixes are compared. Equality is case-sensitive while the
  // prefix is not, so "c:\DOCS" has 3 and not 4.
  EXPECT_EQ(counts(), (std::map<std::string, std::int64_t>{{"C:\\Docs", 4},
                                                           {"C:\\Docs\\", 3},  // "C:\Docs" equals neither
                                                           {"C:\\Docs\\sub", 1},
                                                           {"C:\\Docs2", 1},
                                                           {"C:\\my_docs", 0},
                                                           {"c:\\DOCS", 3}}));  // "C:\Docs" is not equal to it
  // Keys as stored, in path order.
  EXPECT_TRUE(serialize_folder_counts(folder_counts(pool_)).starts_with(R"({"C:\\Docs":4,"C:\\Docs2":1,"C:\\Docs\\":3,)"));
}

TEST_F(VaultStatsTest, ClearAllSoftDeletesAndForgetsFolders) {
  add_folder("/v");
  const auto a = add_document("/v/a.txt", 10, 2, 1);
  soft_delete(add_document("/v/old.txt"));
  log::Capture logs;
  auto n = clear_all(pool_);
  ASSERT_TRUE(n) << n.error().message;
  // Only a.txt was still live; the document deleted earlier is not counted again.
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(deleted(a));
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(logs.contains("[vault_clear_all] cleared 1 active documents"));
  EXPECT_EQ(*get_stats(pool_), (VaultStats{0, 0, 0, 0, true}));
  // Two chunks of a.txt and one of old.txt.
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM document_chunks")->value().as_int(), 3) << "chunks stay";

  add_folder("/w");
  // With no live document left the result is 0, yet the newly registered folder still goes.
  EXPECT_EQ(clear_all(pool_).value(), 0u);
  EXPECT_TRUE(folders().empty());
}

TEST_F(VaultStatsTest, FolderListRegisteredOrDerived) {
  // Derived from the documents: parents by either separator, nested ones dropped, roots kept.
  add_document("C:\\a\\x.txt");
  add_document("C:\\a\\b\\y.txt");
  add_document("D:\\z.txt");
  add_document("/home/u/notes/n.md");
  add_document("/home/u/notes/deep/m.md");
  add_document("/top.txt");
  add_document("bare.txt");  // no parent
  soft_delete(add_document("E:\\gone\\g.txt"));
  // "C:\a\b" lies inside "C:\a" and is dropped. "/top.txt" yields the root "/", which in turn
  // swallows both folders under /home. The deleted document on E: contributes nothing.
  EXPECT_EQ(list_folders(pool_).value(), (std::vector<std::string>{"/", "C:\\a", "D:\\"}));

  // Registered folders win, whatever the documents say.
  add_folder("D:\\Notes");
  add_folder("C:\\Docs");
  // The result is in path order, although "D:\Notes" was registered first.
  EXPECT_EQ(list_folders(pool_).value(), (std::vector<std::string>{"C:\\Docs", "D:\\Notes"}));
}

TEST(ParentFolder, BySeparatorsOfBothKinds) {
  // A parent that is a root keeps its separator ("D:\", "/"), a root itself has no parent, and
  // mixed separators come back unchanged.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\a\\x.txt", "C:\\a"}, {"C:/a/b/y.txt", "C:/a/b"}, {"D:\\z.txt", "D:\\"}, {"/x", "/"},
      {"/a/b", "/a"},          {"x.txt", std::nullopt},   {"D:\\", std::nullopt},  {"/", std::nullopt},
      {"C:\\mixed/dir\\f", "C:\\mixed/dir"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST_F(VaultStatsTest, RemoveFolderMarksItsDocumentsAndUnregistersIt) {
  for (const char* f : {"C:\\a", "C:\\a\\b", "C:\\ab", "C:\\my_docs"}) add_folder(f);
  const auto x = add_document("C:\\a\\x.txt");
  const auto y = add_document("C:\\a\\b\\y.txt");
  const auto z = add_document("C:\\ab\\z.txt");
  const auto dash = add_document("C:\\my-docs\\f.txt");
  const auto upper = add_document("c:\\A\\u.txt");

  // As a LIKE wildcard "_" would also match the "-" of "C:\my-docs". No document is marked, but
  // the registration is removed all the same, as the folder list below shows.
  EXPECT_EQ(remove_folder(pool_, "C:\\my_docs").value(), 0u);
  EXPECT_FALSE(deleted(dash));
  // x.txt, the nested y.txt and u.txt, whose path differs only in case.
  EXPECT_EQ(remove_folder(pool_, "C:\\a").value(), 3u);
  EXPECT_TRUE(deleted(x));
  EXPECT_TRUE(deleted(y));
  EXPECT_TRUE(deleted(upper));
  EXPECT_FALSE(deleted(z));
  // Removing "C:\a" also unregistered the nested "C:\a\b".
  EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\ab"}));
  EXPECT_EQ(remove_folder(pool_, "C:\\a").value(), 0u) << "a second removal";
}

TEST_F(VaultStatsTest, RemoveFolderRefusesAnEmptyFolder) {
  add_folder("/home/me/notes");
  const auto x = add_document("/home/me/notes/x.txt");
  // Blanks alone are refused like an empty string, and both the document and the registration must
  // survive the refusal.
  for (const char* empty : {"", "  "}) {
    auto r = remove_folder(pool_, empty);
    ASSERT_FALSE(r) << '"' << empty << '"';
    EXPECT_EQ(r.error().message, "INVALID_FOLDER: no folder given; nothing was removed");
  }
  EXPECT_FALSE(deleted(x));
  EXPECT_EQ(folders(), (std::vector<std::string>{"/home/me/notes"}));
}

TEST_F(VaultStatsTest, RemoveFolderWithOrWithoutTrailingSeparators) {
  // Given with a trailing separator: the same documents, and the registration stored without one goes too.
  add_folder("C:\\a");
  const auto x = add_document("C:\\a\\x.txt");
  EXPECT_EQ(remove_folder(pool_, "C:\\a\\").value(), 1u);
  EXPECT_TRUE(deleted(x));
  EXPECT_TRUE(folders().empty());

  // Given without one: the registration stored with one goes.
  add_folder("C:\\c\\");
  // Shares its first letters with "C:\c" and must survive, so ignoring a trailing separator may
  // not turn into a bare prefix match.
  add_folder("C:\\cd");
  const auto y = add_document("C:\\c\\y.txt");
  EXPECT_EQ(remove_folder(pool_, "C:\\c").value(), 1u);
  EXPECT_TRUE(deleted(y));
  EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\cd"}));
}

}  // namespace
}  // namespace zembra::vault
