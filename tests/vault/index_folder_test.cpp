// Folder indexing on generated folder trees and a real SQLCipher database: walk, filter, hashes, skips,
// revival, failures, events, and the per-document transaction.
#include "vault/index_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "db/db_fixture.h"
#include "support/test_env.h"
#include "support/child_run.h"
#include "util/blake3.h"
#include "vault/chunking.h"
#include "vault/node_id.h"
#include "vault/purge.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class IndexFolder : public test::DbTest {
 protected:
  void SetUp() override { pool = open(); }
  void TearDown() override { pool.close(); }

  Result<vault::VaultIndexReport> index(const fs::path& dir) {
    return vault::index_folder(pool, &events, nullptr, dir.string());
  }
  std::int64_t count(const std::string& sql, db::Params p = {}) { return (*pool.query_value(sql, p))->as_int(); }
  std::vector<platform::RecordingEventSink::Event> indexing_events() {
    std::vector<platform::RecordingEventSink::Event> out;
    for (auto& e : events.events())
      if (e.name == "vault-indexing") out.push_back(e);
    return out;
  }

  db::DbPool pool;
  platform::RecordingEventSink events;
  test::TempDir files;
};

// A text long enough for several chunks.
std::string long_text(const std::string& word) {
  std::string s;
  for (int p = 0; p < 6; ++p) {
    for (int i = 0; i < 60; ++i) s += word + " number " + std::to_string(p * 100 + i) + ". ";
    s += "\n\n";
  }
  return s;
}

TEST_F(IndexFolder, WalksFiltersAndQueuesOneTaskPerDocument) {
  const fs::path dir = files / "vault";
  write_file(dir / "Notes.MD", "# Notes\n\nThe lighthouse keeper counts herons.");
  write_file(dir / "sub/a.txt", "alpha file content");
  write_file(dir / "sub/deeper/code.py", "print('hello from python')\n");
  write_file(dir / "sub/copy-of-a.txt", "alpha file content");
  write_file(dir / "blank.txt", "  \n\t ");
  for (const char* name : {"Makefile", ".env", "archive.tar.gz", "report.xlsx", "page.html", "image.png"})
    write_file(dir / name, "whatever content is in here");
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(vault::serialize_index_report(*r), R"({"queued":3,"skipped":8,"error":null})");

  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders WHERE path = ?1", {dir.string()}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT' AND status = 'PENDING' AND "
                  "payload IN (SELECT CAST(id AS TEXT) FROM documents)"),
            3);
  const std::string node = *vault::get_or_create_node_id(pool);
  auto row = pool.query_row("SELECT source_path, filename, size_bytes, hash_blake3, indexed_by_node_id, id FROM documents "
                            "WHERE filename = 'Notes.MD'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0].as_text(), (dir / "Notes.MD").string());
  EXPECT_EQ((**row)[2].as_int(), 45);
  EXPECT_EQ((**row)[3].as_text(), util::blake3_hex("# Notes\n\nThe lighthouse keeper counts herons."));
  EXPECT_EQ((**row)[4].as_text(), node);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1 AND chunk_index = 0", {(**row)[5]}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_chunks WHERE fts_chunks MATCH 'herons'"), 1);

  auto evs = indexing_events();
  ASSERT_EQ(evs.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(evs[i].to_all);
    EXPECT_EQ(evs[i].payload["queued"], i + 1);
    EXPECT_EQ(evs[i].payload["done"], false);
    EXPECT_TRUE(evs[i].payload["file"].get<std::string>().starts_with(dir.string()));
  }
  EXPECT_EQ(evs[3].payload.dump(),
            nlohmann::json({{"done", true}, {"failed", {{{"file", (dir / "blank.txt").string()},
                                                         {"reason", "File appears to contain no extractable text"}}}},
                            {"file", nullptr}, {"queued", 3}, {"skipped", 8}})
                .dump());

  // Again: every file it queued is now a live duplicate; no new folder row, no new task.
  events.clear();
  auto again = index(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 0);
  EXPECT_EQ(again->skipped, 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 3);
  EXPECT_EQ(indexing_events().size(), 1u);
}

TEST_F(IndexFolder, EmptyMissingAndNotADirectory) {
  const fs::path empty = files / "empty";
  fs::create_directories(empty);
  auto r = index(empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (vault::VaultIndexReport{0, 0, std::nullopt}));
  auto evs = indexing_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload["failed"], nlohmann::json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 1);

  events.clear();
  write_file(files / "plain.txt", "x");
  for (const fs::path p : {files / "missing", files / "plain.txt"}) {
    auto bad = index(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "PATH_NOT_FOUND: '" + p.string() + "' is not a valid directory.");
  }
  EXPECT_EQ(events.events().size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_folders"), 1);
}

TEST_F(IndexFolder, LinksToFilesAreIndexedUnderTheLinkLinksToDirectoriesAreNotFollowed) {
  const fs::path dir = files / "vault";
  write_file(files / "outside/real.txt", "content that lives outside the folder");
  write_file(files / "outside/dir/inner.txt", "inside a linked directory");
  fs::create_directories(dir);
  fs::create_symlink(files / "outside/real.txt", dir / "link.txt");
  fs::create_directory_symlink(files / "outside/dir", dir / "dirlink");
  fs::create_symlink(files / "nowhere.txt", dir / "dangling.txt");
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 1);
  EXPECT_EQ(r->skipped, 0);
  EXPECT_EQ((*pool.query_value("SELECT source_path FROM documents"))->as_text(), (dir / "link.txt").string());

  // An unreadable file is skipped without a failure entry (hashing comes first).
  if (::geteuid() != 0) {
    write_file(dir / "locked.txt", "secret");
    fs::permissions(dir / "locked.txt", fs::perms::none);
    events.clear();
    auto locked = index(dir);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->skipped, 2);
    EXPECT_EQ(indexing_events().back().payload["failed"], nlohmann::json::array());
  }
}

TEST_F(IndexFolder, ASoftDeletedDocumentIsRevivedWithItsIdAndWithoutItsOldVectors) {
  const fs::path dir = files / "vault";
  write_file(dir / "old/report.txt", "the quarterly report text");
  ASSERT_TRUE(index(dir));
  const auto id = count("SELECT id FROM documents");
  const auto old_chunk = count("SELECT id FROM document_chunks");
  {
    std::string json = "[1";
    for (int i = 1; i < 384; ++i) json += ",0";
    ASSERT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", {old_chunk, json + "]"}));
  }
  ASSERT_TRUE(pool.execute("INSERT INTO pq_codes (chunk_id, codes) VALUES (?1, zeroblob(16))", {old_chunk}));
  ASSERT_TRUE(pool.execute("UPDATE documents SET is_deleted = TRUE"));

  fs::rename(dir / "old", dir / "moved");
  events.clear();
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 1);
  auto row = pool.query_row("SELECT id, is_deleted, source_path, filename FROM documents");
  EXPECT_EQ((**row)[0].as_int(), id);
  EXPECT_EQ((**row)[1].as_int(), 0);
  EXPECT_EQ((**row)[2].as_text(), (dir / "moved/report.txt").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks WHERE id = ?1", {old_chunk}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pq_codes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE payload = ?1", {std::to_string(id)}), 2);
}

// A file is skipped only when this device keeps its content already: another device's copy of the same
// bytes (a row of its own, with that device's path) is that device's, and this file becomes this
// device's own copy, beside it; the other device's row stays as it was.
TEST_F(IndexFolder, ContentAnotherDeviceKeepsBecomesThisDevicesOwnCopy) {
  const fs::path dir = files / "vault";
  write_file(dir / "note.txt", "the same bytes on two computers");
  write_file(dir / "again/copy.txt", "the same bytes on two computers");
  const std::string hash = util::blake3_hex(std::string("the same bytes on two computers"));
  ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) "
                           "VALUES ('/other/computer/note.txt', 'note.txt', ?1, 'node-b')",
                           {hash}));
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 1);
  EXPECT_EQ(r->skipped, 1);  // the second file of the same content on this device
  const std::string node = *vault::get_or_create_node_id(pool);
  auto rows = pool.query("SELECT source_path, indexed_by_node_id, is_deleted FROM documents WHERE hash_blake3 = ?1 ORDER BY id",
                         {hash});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].as_text(), "/other/computer/note.txt");
  EXPECT_EQ((*rows)[0][1].as_text(), "node-b");
  EXPECT_EQ((*rows)[1][1].as_text(), node);
  EXPECT_TRUE((*rows)[1][0].as_text().ends_with("note.txt") || (*rows)[1][0].as_text().ends_with("copy.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks c JOIN documents d ON d.id = c.doc_id WHERE d.indexed_by_node_id = ?1",
                  {node}),
            1);
  // Indexed again: this device's copy is live, so nothing is queued.
  r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 0);
  // Soft-deleted here, it comes back as this device's row, not the other device's.
  ASSERT_TRUE(pool.execute("UPDATE documents SET is_deleted = TRUE WHERE indexed_by_node_id = ?1", {node}));
  r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE hash_blake3 = ?1 AND is_deleted = FALSE", {hash}), 2);
}

TEST_F(IndexFolder, AFailedChunkLeavesNothingOfItsDocumentAndTheNextRunIndexesItWhole) {
  const fs::path dir = files / "vault";
  write_file(dir / "big.txt", long_text("ledger"));
  ASSERT_TRUE(pool.execute("CREATE TRIGGER refuse_second_chunk BEFORE INSERT ON document_chunks "
                           "WHEN NEW.chunk_index = 1 BEGIN SELECT RAISE(ABORT, 'chunk refused'); END"));
  auto r = index(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chunk refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 0);

  ASSERT_TRUE(pool.execute("DROP TRIGGER refuse_second_chunk"));
  auto again = index(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->queued, 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM document_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_chunks"), count("SELECT MAX(chunk_index) + 1 FROM document_chunks"));
}

// The chunks of several documents are written together: a chunk refused among them leaves no document of
// the run without its chunks or its task, whichever order the walk took.
TEST_F(IndexFolder, AFailedChunkAmongOtherDocumentsLeavesEveryStoredDocumentWhole) {
  const fs::path dir = files / "vault";
  for (int i = 0; i < 20; ++i) write_file(dir / ("note" + std::to_string(i) + ".txt"), long_text("note" + std::to_string(i)));
  write_file(dir / "poison.txt", long_text("poison"));
  ASSERT_TRUE(pool.execute("CREATE TRIGGER refuse_poison BEFORE INSERT ON document_chunks "
                           "WHEN NEW.content LIKE '%poison%' BEGIN SELECT RAISE(ABORT, 'chunk refused'); END"));
  auto r = index(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chunk refused");
  const std::string half = "SELECT COUNT(*) FROM documents d WHERE NOT EXISTS (SELECT 1 FROM document_chunks c WHERE "
                           "c.doc_id = d.id) OR NOT EXISTS (SELECT 1 FROM task_queue t WHERE t.payload = CAST(d.id AS TEXT))";
  EXPECT_EQ(count(half), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE filename = 'poison.txt'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), count("SELECT COUNT(*) FROM documents"));

  ASSERT_TRUE(pool.execute("DROP TRIGGER refuse_poison"));
  auto again = index(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 21);
  EXPECT_EQ(count(half), 0);
}

// When a run ends, every document's chunks are stored in order under its own id and the full-text index
// finds each of them: more documents than one statement writes, each of several chunks.
TEST_F(IndexFolder, SearchFindsEveryChunkOfEveryDocumentWhenTheRunEnds) {
  const fs::path dir = files / "vault";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), long_text("word" + std::to_string(i) + "x"));
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->queued, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    const auto expected = vault::chunk_text(long_text("word" + std::to_string(i) + "x"));
    ASSERT_GT(expected.size(), 1u);
    auto rows = pool.query("SELECT c.content, c.chunk_index FROM document_chunks c JOIN documents d ON d.id = c.doc_id "
                           "WHERE d.filename = ?1 ORDER BY c.id",
                           {name});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), expected.size()) << name;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ((*rows)[k][0].as_text(), expected[k]) << name << " chunk " << k;
      EXPECT_EQ((*rows)[k][1].as_int(), static_cast<std::int64_t>(k)) << name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts_chunks f JOIN document_chunks c ON c.id = f.rowid JOIN documents d ON "
                    "d.id = c.doc_id WHERE fts_chunks MATCH ?1 AND d.filename = ?2",
                    {"word" + std::to_string(i) + "x", name}),
              static_cast<std::int64_t>(expected.size()))
        << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_chunks WHERE fts_chunks MATCH 'number'"),
            count("SELECT COUNT(*) FROM document_chunks"));
  EXPECT_TRUE(pool.execute("INSERT INTO fts_chunks(fts_chunks) VALUES ('integrity-check')"));
}

TEST_F(IndexFolder, ContentStoredByAnotherRunMeanwhileCountsAsSkipped) {
  const fs::path dir = files / "vault";
  write_file(dir / "a.txt", "first document");
  write_file(dir / "b.txt", "second document");
  write_file(dir / "c.txt", "third document");
  // Another run on this device stores b's content between this run's look-up and its insert.
  ASSERT_TRUE(pool.execute("CREATE TRIGGER other_run BEFORE INSERT ON documents WHEN NEW.filename = 'b.txt' BEGIN "
                           "INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES "
                           "('/elsewhere/b.txt', 'b.txt', NEW.hash_blake3, NEW.indexed_by_node_id); END"));
  auto r = index(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 2);
  EXPECT_EQ(r->skipped, 1);

  // Two real runs at once over the same content: every file is stored once, both runs succeed.
  ASSERT_TRUE(pool.execute("DROP TRIGGER other_run"));
  const fs::path shared = files / "shared";
  for (int i = 0; i < 40; ++i) write_file(shared / ("f" + std::to_string(i) + ".txt"), "shared file " + std::to_string(i));
  Result<vault::VaultIndexReport> one, two;
  std::thread t1([&] { one = vault::index_folder(pool, nullptr, nullptr, shared.string()); });
  std::thread t2([&] { two = vault::index_folder(pool, nullptr, nullptr, (shared / "").string()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(one->queued + two->queued, 40);
  EXPECT_EQ(one->skipped + two->skipped, 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_path LIKE ?1", {shared.string() + "%"}), 40);
}

// Files that could hold or swell a run: a FIFO with no writer and a link to /dev/zero are not regular
// files and are passed over; a file over the cap counts as skipped and is named in `failed`. The run
// goes in a child so that a hang ends it instead of the test program.
TEST_F(IndexFolder, FifosDevicesAndFilesOverTheCapNeverHoldTheRun) {
  const fs::path dir = files / "vault";
  write_file(dir / "fine.txt", "an ordinary note about herons");
  write_file(dir / "big.txt", std::string(5000, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  const std::string got = test::run_in_child(
      [&]() -> std::string {
        auto r = vault::index_folder(pool, &events, nullptr, dir.string(), {.max_file_bytes = 4096});
        if (!r) return r.error().message;
        if (vault::serialize_index_report(*r) != R"({"queued":1,"skipped":1,"error":null})")
          return vault::serialize_index_report(*r);
        const nlohmann::json end = indexing_events().back().payload;
        const nlohmann::json want = nlohmann::json::array(
            {{{"file", (dir / "big.txt").string()}, {"reason", "file exceeds the size limit of 4096 bytes"}}});
        return end["failed"] == want ? "" : end.dump();
      },
      20, 1ull << 30);
  EXPECT_EQ(got, "ok");
}

// A folder the walk cannot open is passed over (here the seam fails one sub-folder); every other file is
// indexed, and the run replies success.
TEST_F(IndexFolder, AFolderThatCannotBeOpenedIsPassedOver) {
  const fs::path dir = files / "vault";
  for (const char* sub : {"a", "b", "c"})
    for (int i = 0; i < 3; ++i)
      write_file(dir / sub / ("f" + std::to_string(i) + ".txt"), std::string(sub) + " file number " + std::to_string(i));
  write_file(dir / "b/inner/deep.txt", "deep inside b");
  vault::WalkOptions options;
  options.list_folder = [&](const fs::path& folder) -> std::optional<std::vector<fs::path>> {
    if (folder == dir / "b") return std::nullopt;
    return vault::list_folder(folder);
  };
  auto r = vault::index_folder(pool, &events, nullptr, dir.string(), options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->queued, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_path LIKE ?1", {(dir / "b").string() + "%"}), 0);
  // Without the seam the same folder gives all ten.
  auto again = index(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 4);
}

// A file whose name is not valid UTF-8 is stored under a path with U+FFFD; the purge still finds it on
// disk, so it stays live and a later run queues nothing for it.
TEST_F(IndexFolder, ANameThatIsNotUtf8IsIndexedOnceAndStays) {
  const fs::path dir = files / "vault";
  write_file(dir / std::string("caf\xE9.txt"), "a note with a Latin-1 file name");
  write_file(dir / std::string("ok.txt"), "a note with a plain name");
  auto first = index(dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->queued, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE filename = 'unknown' AND source_path = ?1",
                  {(dir / "caf\xEF\xBF\xBD.txt").string()}),
            1);
  EXPECT_EQ(vault::purge_stale(pool), 0u);
  auto second = index(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->queued, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE is_deleted = TRUE"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 2);
  // Once the file is gone the purge does remove it.
  fs::remove(dir / std::string("caf\xE9.txt"));
  EXPECT_EQ(vault::purge_stale(pool), 1u);
}

TEST(IndexableExtensions, TheTwentyFourAfterLowerCasing) {
  for (const char* e : {"c", "h", "md", "rs", "ts", "js", "py", "go", "cs", "rb", "sh", "txt", "pdf", "rtf", "csv",
                        "yml", "tsx", "cpp", "sql", "docx", "json", "yaml", "toml", "java", "MD", "Docx", "PDF"})
    EXPECT_TRUE(vault::is_indexable_extension(e)) << e;
  for (const char* e : {"", "xlsx", "html", "png", "gz", "doc", "markdown", "txt "})
    EXPECT_FALSE(vault::is_indexable_extension(e)) << e;
}

TEST(DocumentText, ReadOnceAndBlankTextIsAFailure) {
  test::TempDir d;
  write_file(d / "a.txt", "hello");
  write_file(d / "b.txt", " \n ");
  EXPECT_EQ(*vault::read_document_text(d / "a.txt"), "hello");
  EXPECT_EQ(vault::read_document_text(d / "b.txt").error().message, "File appears to contain no extractable text");
  EXPECT_TRUE(vault::read_document_text(d / "missing.txt").error().message.starts_with("Cannot read file: "));
  EXPECT_EQ(vault::hash_file(d / "a.txt"), util::blake3_hex("hello"));
  EXPECT_EQ(vault::hash_file(d / "missing.txt"), std::nullopt);
}

}  // namespace
}  // namespace zembra
