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
// or each device would delete the others' documents and the deletion would replicate back. A row without
// a node id is nobody's: every device would otherwise claim it.
TEST_F(Purge, OnlyThisDevicesDocumentsAreTouched) {
  const std::string gone = (home_.path() / "docs" / "gone.txt").string();
  const std::int64_t mine = add_document(gone), unstamped = add_document(gone + "2"), empty = add_document(gone + "3"),
                     theirs = add_document(gone + "4");
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = NULL WHERE id = ?1", {unstamped}));
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = '' WHERE id = ?1", {empty}));
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = 'other-device' WHERE id = ?1", {theirs}));
  ASSERT_TRUE(pool_.execute("INSERT INTO sync_peers (node_id, org_id) VALUES ('other-device', 'org')"));
  add_folder((home_.path() / "docs").string());
  EXPECT_EQ(purge_stale(pool_), 1u);
  EXPECT_TRUE(deleted(mine));
  for (auto id : {unstamped, empty, theirs}) EXPECT_FALSE(deleted(id)) << id;
  EXPECT_TRUE(folders().empty()) << "another device's documents keep no folder of this device registered";

  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = FALSE"));
  EXPECT_EQ(remove_folder(pool_, (home_.path() / "docs").string()).value(), 1u);
  EXPECT_EQ(clear_all(pool_).value(), 0u);
  for (auto id : {unstamped, empty, theirs}) EXPECT_FALSE(deleted(id)) << id;
  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = FALSE WHERE id = ?1", {mine}));
  EXPECT_EQ(clear_all(pool_).value(), 1u);
  EXPECT_TRUE(deleted(mine));
  for (auto id : {unstamped, empty, theirs}) EXPECT_FALSE(deleted(id)) << id;
}

// A device that is no longer a peer (erased, or unseen for the pruning period: no sync_peers row) never
// removes its copies again: folder removal and clear-all on any device take them out with this device's.
TEST_F(Purge, CopiesOfADeviceThatIsGoneAreRemovedByFolderRemovalAndClearAll) {
  const std::string folder = (home_.path() / "docs").string();
  const std::int64_t mine = add_document(folder + "/mine.txt"), live = add_document(folder + "/live.txt"),
                     gone = add_document(folder + "/gone.txt"), gone_elsewhere = add_document("/elsewhere/gone2.txt");
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = 'live-peer' WHERE id = ?1", {live}));
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = 'erased-device' WHERE id IN (?1, ?2)",
                            {gone, gone_elsewhere}));
  ASSERT_TRUE(pool_.execute("INSERT INTO sync_peers (node_id, org_id) VALUES ('live-peer', 'org')"));
  EXPECT_EQ(remove_folder(pool_, folder).value(), 2u);
  EXPECT_TRUE(deleted(mine));
  EXPECT_TRUE(deleted(gone));
  EXPECT_FALSE(deleted(live)) << "a live peer's copy is its own";
  EXPECT_FALSE(deleted(gone_elsewhere)) << "outside the folder";
  EXPECT_EQ(clear_all(pool_).value(), 1u);
  EXPECT_TRUE(deleted(gone_elsewhere));
  EXPECT_FALSE(deleted(live));
}

// The unstamped rows written here are claimed once; the ones that came from another device are not.
TEST_F(Purge, UnstampedDocumentsAreClaimedByTheDeviceThatWroteThem) {
  // Before replication is turned on every row is this device's own.
  const std::int64_t old = insert_document_by(std::nullopt, "/here/old.txt", "old.txt", "h-old");
  const std::int64_t blank = insert_document_by(std::string(), "/here/blank.txt", "blank.txt", "h-blank");
  const std::int64_t theirs = insert_document_by(std::string("node-x"), "/there/x.txt", "x.txt", "h-x");
  const std::string node = own_node();
  EXPECT_EQ(claim_unstamped_documents(pool_, node).value(), 2u);
  auto owner = [](const db::DbPool& pool, const std::string& hash) {
    return (*pool.query_value("SELECT indexed_by_node_id FROM documents WHERE hash_blake3 = ?1", {hash}))->as_optional_text();
  };
  EXPECT_EQ(owner(pool_, "h-old"), node);
  EXPECT_EQ(owner(pool_, "h-blank"), node);
  EXPECT_EQ(owner(pool_, "h-x"), "node-x");
  EXPECT_EQ(claim_unstamped_documents(pool_, node).value(), 0u) << "stamped once";
  EXPECT_FALSE(claim_unstamped_documents(pool_, ""));
  (void)old, (void)blank, (void)theirs;

  // Replicated: a second device receives an unstamped row of this one and writes one of its own.
  test::TempDir other_home;
  db::AppFolders other = folders_;
  other.app_data_dir = other.local_app_data_dir = other_home.path() / "data";
  auto b = db::init_db(other);
  ASSERT_TRUE(b) << b.error().message;
  for (const db::DbPool* p : {&pool_, &*b}) ASSERT_TRUE(p->execute("SELECT crsql_as_crr('documents')"));
  // This device's changes since `mark` applied on the other one, as its listener applies them.
  auto push = [&](std::int64_t mark) {
    auto changes = pool_.query(
        "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_changes "
        "WHERE db_version > ?1",
        {mark});
    ASSERT_TRUE(changes) << changes.error().message;
    ASSERT_FALSE(changes->empty());
    for (const db::Row& r : *changes)
      ASSERT_TRUE(b->execute("INSERT INTO crsql_changes (\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                             {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]}));
  };
  auto version = [&] { return (*pool_.query_value("SELECT crsql_db_version()"))->as_int(); };
  std::int64_t mark = version();
  // A row without a node id has no identity between devices (each device's copy is told apart by its
  // node id): it stays here until it is stamped. One with an empty id travels, and is not claimed there.
  insert_document_by(std::nullopt, "/here/new.txt", "new.txt", "h-new");
  insert_document_by(std::string(), "/here/blank2.txt", "blank2.txt", "h-blank2");
  ASSERT_TRUE(b->execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/b/own.txt', 'own.txt', 'h-b')"));
  push(mark);
  ASSERT_EQ((*b->query_value("SELECT COUNT(*) FROM documents WHERE hash_blake3 = 'h-new'"))->as_int(), 0)
      << "the unstamped row stays on its device";
  ASSERT_EQ(owner(*b, "h-blank2"), "") << "the row with an empty id arrived as it is";
  EXPECT_EQ(claim_unstamped_documents(*b, "node-b").value(), 1u);
  EXPECT_EQ(owner(*b, "h-b"), "node-b");
  EXPECT_EQ(owner(*b, "h-blank2"), "") << "another device's row is not claimed";
  // Its own device claims them, and the stamped rows replicate.
  mark = version();
  EXPECT_EQ(claim_unstamped_documents(pool_, node).value(), 2u);
  EXPECT_EQ(owner(pool_, "h-new"), node);
  push(mark);
  EXPECT_EQ(owner(*b, "h-new"), node);
  EXPECT_EQ((*b->query_value("SELECT group_concat(coalesce(indexed_by_node_id, '-'), ',') FROM documents "
                             "WHERE hash_blake3 = 'h-blank2'"))->as_text(), node)
      << "the copy with the empty id went with its stamp";
  b->close();
}

}  // namespace
}  // namespace zembra::vault
