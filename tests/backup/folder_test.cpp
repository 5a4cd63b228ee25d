// The backups folder: listing, deletion confined to the folder, export, and picking the newest archive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "records/backup.h"
#include "support/test_env.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// Runs listing, deletion, export and newest-archive selection against real files in a temporary
// directory, then compares results, exact error texts and what remains on disk. Files are created
// through put, which sets their modification time explicitly because ordering depends on it. The
// fixture does not create the backups folder itself, so a test that adds nothing there exercises
// the missing-folder answer. The extension rule shared by these operations is also tested alone,
// without the fixture.
class BackupFolder : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }
  fs::path backups() const { return app() / "backups"; }
  // A file with the given modification time (seconds since the epoch).
  fs::path put(const fs::path& p, std::int64_t mtime, const std::string& content = "zip") {
    // The content must be written before the time is set, since writing would move the
    // modification time to the present.
    test::write_file(p, content);
    // Zero nanoseconds make times given as the same second exactly equal, which the tie test
    // relies on.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(BackupFolder, ListingWithoutAFolderIsEmpty) {
  // A missing folder counts as success with no entries here, whereas find_latest_backup reports it
  // as an error.
  auto list = backup::list_backups(app());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(records::to_json(*list), "[]");
}

TEST_F(BackupFolder, ListsOnlyArchivesNewestFirstWithTheirFields) {
  // The three rejected names carry the latest time, so they would lead the list if the extension
  // filter let them through. The rest sort by time: 500, then 100, then the one before the epoch.
  put(backups() / "a.zmbr", 1'700'000'100, "aaaa");
  put(backups() / "b.ZMBR", 1'700'000'900);
  put(backups() / "c.txt", 1'700'000'900);
  put(backups() / "zembra_backup_x.zmbr.partial", 1'700'000'900);
  put(backups() / "z.zmbr", 1'700'000'500, "zz");
  put(backups() / "old.zmbr", -5);  // before the epoch
  auto list = backup::list_backups(app());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].filename, "z.zmbr");
  EXPECT_EQ((*list)[1].filename, "a.zmbr");
  EXPECT_EQ((*list)[2].filename, "old.zmbr");
  // The modification time of -5 is reported as 0, so negative seconds do not reach the caller.
  EXPECT_EQ((*list)[2].created_at_secs, 0);
  EXPECT_EQ(records::to_json((*list)[1]), R"({"filename":"a.zmbr","path":")" + (backups() / "a.zmbr").string() +
                                              R"(","size_bytes":4,"created_at_secs":1700000100})");
}

// Entries of the same second keep the order in which the directory listing returned them.
TEST_F(BackupFolder, EqualSecondsKeepTheListingOrder) {
  for (const char* n : {"p.zmbr", "q.zmbr", "r.zmbr", "s.zmbr"}) put(backups() / n, 1'700'000'000);
  // The expected order is read from the directory itself because the file system decides it.
  // Matching it requires a sort that leaves equal elements in place.
  std::vector<std::string> listed;
  for (auto& e : fs::directory_iterator(backups())) listed.push_back(e.path().filename().string());
  auto list = backup::list_backups(app());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.filename);
  EXPECT_EQ(names, listed);
}

TEST_F(BackupFolder, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  // Byte E9 announces a multi-byte UTF-8 sequence, but a dot follows, so it is invalid and becomes
  // one U+FFFD, the bytes EF BF BD. The filename and the path both show the replacement.
  put(backups() / "caf\xe9.zmbr", 1'700'000'000);
  auto list = backup::list_backups(app());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].filename, "caf\xef\xbf\xbd.zmbr");
  EXPECT_TRUE((*list)[0].path.ends_with("/caf\xef\xbf\xbd.zmbr"));
}

TEST_F(BackupFolder, DeleteIsConfinedToTheBackupsFolder) {
  // The folder "sub" has to exist so that the path going through "sub/.." can be resolved on disk.
  fs::create_directories(backups() / "sub");
  const fs::path inside = put(backups() / "in.zmbr", 1);
  const fs::path outside = put(app() / "out.zmbr", 1);
  const fs::path text = put(backups() / "notes.txt", 1);
  const fs::path link = backups() / "link.zmbr";
  // The link lies inside the folder but its target does not. Confinement is judged on the resolved
  // target, so deletion is refused and both link and target survive.
  fs::create_symlink(outside, link);
  // A folder whose name merely begins like the backups folder is outside it.
  const fs::path sibling = put(app() / "backups2" / "x.zmbr", 1);

  struct Case {
    std::string path;
    const char* error;  // nullptr: deleted
  };
  // A path must resolve before anything else is judged, so the absent file gets the resolve error.
  // The text file passes confinement and fails on its extension. The last path resolves to in.zmbr
  // inside the folder and is deleted.
  const Case cases[] = {
      {outside.string(), "Path is outside the backup directory"},
      {link.string(), "Path is outside the backup directory"},
      {sibling.string(), "Path is outside the backup directory"},
      {text.string(), "Not a .zmbr backup file"},
      {(backups() / "gone.zmbr").string(), "Cannot resolve path: No such file or directory"},
      {(backups() / "sub" / ".." / "in.zmbr").string(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = backup::delete_backup(app(), c.path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(BackupFolder, DeleteWithoutABackupsFolderSaysSo) {
  // This file exists, so the failure can come only from resolving the absent backups folder, and
  // the file must be left alone.
  const fs::path f = put(dir_.path() / "x.zmbr", 1);
  auto r = backup::delete_backup(app(), f.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot resolve backup dir: No such file or directory");
  EXPECT_TRUE(fs::exists(f));
}

TEST_F(BackupFolder, ExportCopiesAnArchiveAnywhere) {
  const fs::path src = put(backups() / "a.zmbr", 1, "archive-bytes");
  const fs::path text = put(backups() / "a.txt", 1);
  const std::string missing = (backups() / "none.zmbr").string();
  // The error field selects one of three outcomes: nullptr expects the not-found message with the
  // missing path, an empty string expects success, and other text must match exactly.
  struct Case {
    std::string src, dest;
    const char* error;
  };
  // None of the parent folders exist yet, so a successful export has to create them.
  const fs::path deep = dir_.path() / "usb" / "new" / "folder" / "copy.zmbr";
  const fs::path existing = put(dir_.path() / "old-copy.zmbr", 1, "old");
  // Order matters: the third case creates the "usb" folder, which the last case then uses as a
  // destination that is a directory. The fourth shows that an existing destination file is
  // overwritten.
  const Case cases[] = {
      {missing, (dir_.path() / "x.zmbr").string(), nullptr},
      {text.string(), (dir_.path() / "x.zmbr").string(), "Not a .zmbr backup file"},
      {src.string(), deep.string(), ""},
      {src.string(), existing.string(), ""},
      {src.string(), (dir_.path() / "usb").string(), "Export failed: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = backup::export_backup(c.src, c.dest);
    if (c.error == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Backup file not found: " + missing);
    } else if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(test::read_file(c.dest), "archive-bytes");
    }
  }
  // Both refused exports named this destination, so its absence shows that they failed before
  // creating it.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.zmbr"));
  EXPECT_EQ(test::read_file(src), "archive-bytes");
}

TEST_F(BackupFolder, NewestArchiveIsPickedByModificationTime) {
  // The name claims 2099 but the time is the earliest here, so choosing by name would fail. Among
  // eligible files the times end in 000, 300 and 200, and 300 wins. Later files are passed over
  // for their extension or because they sit in a subfolder.
  put(backups() / "zembra_backup_20990101_000000.zmbr", 1'700'000'000);
  put(backups() / "zembra_backup_20000101_000000.zmbr", 1'700'000'300);
  put(backups() / "m.zmbr", 1'700'000'200);
  put(backups() / "newer.ZMBR", 1'700'000'900);
  put(backups() / "newer.zip", 1'700'000'900);
  put(backups() / "deeper" / "newest.zmbr", 1'700'009'999);
  auto latest = backup::find_latest_backup(backups());
  ASSERT_TRUE(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->filename(), "zembra_backup_20000101_000000.zmbr");

  fs::create_directories(dir_.path() / "empty");
  put(dir_.path() / "empty" / "a.txt", 1);
  // The result has two layers: a readable folder without archives succeeds with an empty optional,
  // while a folder that cannot be read is an error.
  auto none = backup::find_latest_backup(dir_.path() / "empty");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = backup::find_latest_backup(dir_.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(BackupFileTest, ExtensionIsExactAndCaseSensitive) {
  // Only the last suffix counts, so "a.b.zmbr" passes and "a.zmbr.partial" fails. A bare ".zmbr"
  // is a file name with a leading dot and no extension, by the std::filesystem rule.
  const std::pair<const char*, bool> cases[] = {
      {"a.zmbr", true},   {"dir/a.b.zmbr", true}, {"a.ZMBR", false}, {"a.Zmbr", false}, {"a.zmbr.partial", false},
      {"a.zmbrx", false}, {".zmbr", false},       {"zmbr", false},   {"a.", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(backup::is_backup_file(name), want) << name;
}

}  // namespace
}  // namespace zembra
