// The stale-document purge and the folder rule on a real encrypted database and real folders.
#include "vault/purge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log.h"
#include "vault/folders.h"
#include "vault/node_id.h"
#include "vault/stats.h"
#include "vault/vault_db_fixture.h"

namespace zembra::vault {
namespace {

namespace fs = std::filesystem;

TEST(FolderRule, PrefixExactAndCase) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"C:/data_1/a.txt", "C:/data_1", true},
      {"C:/dataX1/sub/a.txt", "C:/data_1", false},  // "_" is no wildcard
      {"C:/data%/a.txt", "C:/data%", true},
      {"C:/dataXY/a.txt", "C:/data%", false},       // nor is "%"
      {"c:\\docs\\a.txt", "C:\\Docs", true},        // separators unified, ASCII case ignored
      {"C:\\Docs", "C:\\Docs", true},
      {"c:\\docs", "C:\\Docs", false},              // the exact test keeps the case
      {"C:/Docs2/a.txt", "C:/Docs", false},
      {"C:/Docs/a.txt", "C:/Docs/", true},          // trailing slashes of the folder are dropped
      {"C:/Docs/a.txt", "C:/Docs//", true},
      {"/home/u/\xC3\x84rger/x", "/home/u/\xC3\xA4rger", false},  // non-ASCII letters keep their case
      {"/home/u/\xC3\xA4rger/x", "/home/u/\xC3\xA4rger", true},
      {"/anything", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_under_folder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

class Purge : public test::VaultDbTest {
 protected:
  std::int64_t add_document(const std::string& path) {
    const std::int64_t doc = insert_document(path, fs::path(path).filename().string(), std::to_string(++seq_));
    EXPECT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), 'chunk')", {doc}));
    return doc;
  }
  std::string file(const std::string& rel) {
    const fs::path p = home_.path() / "docs" / rel;
    fs::create_directories(p.parent_path());
    test::write_file(p, "x");
    return p.string();
  }
};

TEST_F(Purge, NothingMissingChangesNothingAndLogsNothing) {
  add_document(file("a.txt"));
  add_folder((home_.path() / "docs").string());
  log::Capture capture("info");
  EXPECT_EQ(purge_stale(pool_), 0u);
  EXPECT_FALSE(capture.contains("[vault_purge_stale]"));
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(Purge, AMissingFileIsSoftDeletedAndLoggedWithItsChunksKept) {
  const std::string kept = file("kept.txt"), renamed = file("old-name.txt");
  const std::int64_t a = add_document(kept), b = add_document(renamed);
  fs::rename(renamed, home_.path() / "docs" / "new-name.txt");
  ASSERT_TRUE(pool_.execute("UPDATE documents SET updated_at = '2000-01-01 00:00:00'"));

  log::Capture capture("info");
  EXPECT_EQ(purge_stale(pool_), 1u);
  EXPECT_FALSE(deleted(a));
  EXPECT_TRUE(deleted(b));
  EXPECT_NE(pool_.query_value("SELECT updated_at FROM documents WHERE id = ?1", {b})->value().as_text(), "2000-01-01 00:00:00");
  EXPECT_EQ(pool_.query_value("SELECT updated_at FROM documents WHERE id = ?1", {a})->value().as_text(), "2000-01-01 00:00:00");
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1", {b})->value().as_int(), 1);
  int records = 0;
  for (const auto& r : capture.records()) {
    if (!r.message.starts_with("[vault_purge_stale]")) continue;
    ++records;
    EXPECT_EQ(r.message, "[vault_purge_stale] removed missing file: " + renamed);
    EXPECT_EQ(r.target, "zembra_desktop::vault");
    EXPECT_EQ(r.level, log::Level::Info);
  }
  EXPECT_EQ(records, 1);

  // Already soft-deleted rows are not examined again.
  EXPECT_EQ(purge_stale(pool_), 0u);
}

TEST_F(Purge, VanishedFoldersAreUnregisteredWithTheirSubFolders) {
  // Stored with backslashes, both gone: the first delete takes both rows.
  add_folder("C:\\Work");
  add_folder("C:\\Work\\Old");
  add_document("C:\\Work\\Old\\report.docx");
  // A folder that still exists stays even without documents.
  const fs::path empty = home_.path() / "still-here";
  fs::create_directories(empty);
  add_folder(empty.string());
  EXPECT_EQ(purge_stale(pool_), 1u);
  EXPECT_EQ(folders(), std::vector<std::string>{empty.string()});
}

TEST_F(Purge, WildcardsAndCaseInTheFolderTest) {
  // Relative paths resolve against the test's working directory: the home folder here, so that Windows
  // spellings name real files and folders ("\\" is an ordinary character of a Linux file name).
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.path());
  fs::create_directories("C:/dataX1/sub");
  add_folder("C:/data_1");       // gone from disk
  add_folder("C:/dataX1/sub");   // exists
  test::write_file("C:/dataX1/sub/b.txt", "x");
  const std::int64_t b = add_document("C:/dataX1/sub/b.txt");  // live, and not under C:/data_1
  // C:\Docs is not on disk, but a live document stored as c:\docs\... counts for it.
  add_folder("C:\\Docs");
  test::write_file("c:\\docs\\a.txt", "x");
  const std::int64_t a = add_document("c:\\docs\\a.txt");

  EXPECT_EQ(purge_stale(pool_), 0u);
  EXPECT_FALSE(deleted(a));
  EXPECT_FALSE(deleted(b));
  EXPECT_EQ(folders(), (std::vector<std::string>{"C:/dataX1/sub", "C:\\Docs"}));

  // Once that file is gone, phase 1 soft-deletes it and phase 2 of the same run unregisters the folder.
  fs::remove("c:\\docs\\a.txt");
  EXPECT_EQ(purge_stale(pool_), 1u);
  EXPECT_EQ(folders(), std::vector<std::string>{"C:/dataX1/sub"});
  fs::current_path(cwd);
}

TEST_F(Purge, TheCommandCountsEveryRemovedFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(file("f" + std::to_string(i) + ".txt"));
  for (const auto& p : paths) add_document(p);
  for (int i = 0; i < 3; ++i) fs::remove(paths[i]);
  EXPECT_EQ(purge_stale(pool_), 3u);
}

// Documents another device indexed replicate here with paths of that device: upkeep leaves them alone,
// or each device would delete the others' documents and the deletion would replicate back.
TEST_F(Purge, OnlyThisDevicesDocumentsAreTouched) {
  const std::string node = *get_or_create_node_id(pool_);
  const std::string gone = (home_.path() / "docs" / "gone.txt").string();
  const std::int64_t mine = add_document(gone), unstamped = add_document(gone + "2"), theirs = add_document(gone + "3");
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = ?1 WHERE id = ?2", {node, mine}));
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = 'other-device' WHERE id = ?1", {theirs}));
  EXPECT_EQ(purge_stale(pool_), 2u);
  auto deleted = [&](std::int64_t id) {
    return (*pool_.query_value("SELECT is_deleted FROM documents WHERE id = ?1", {id}))->as_bool();
  };
  EXPECT_TRUE(deleted(mine));
  EXPECT_TRUE(deleted(unstamped));
  EXPECT_FALSE(deleted(theirs));

  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = FALSE"));
  EXPECT_EQ(remove_folder(pool_, (home_.path() / "docs").string()).value(), 2u);
  EXPECT_FALSE(deleted(theirs));
}

}  // namespace
}  // namespace zembra::vault
