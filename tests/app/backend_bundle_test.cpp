// Unpacking the backend service archive: once per archive content, old folders removed, hostile entries refused.
#include "app/backend_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "util/blake3.h"

namespace fs = std::filesystem;
using zembra::test::read_file;
using zembra::test::TempDir;
using zembra::test::write_file;

namespace {

// A name ending in "/" becomes a folder and its content is ignored. With symlink set, content is
// the link's target path and not file data.
struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// Writes a ZIP archive with the given entries (names ending in "/" are folders).
void make_zip(const fs::path& file, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // ASSERT_ leaves only this helper, which must therefore return void; the calling test carries on
  // after a failure here.
  ASSERT_NE(z, nullptr);
  // The sources read from `entries` itself (no copy, no free): libzip reads them only in zip_close.
  for (const Entry& e : entries) {
    if (e.name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // libzip takes over the source only when zip_file_add succeeds. On a negative index it still
    // belongs to the caller, so it is freed before the assertion returns.
    if (idx < 0) zip_source_free(src);
    ASSERT_GE(idx, 0) << e.name;
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0120000 | 0777 is
    // 0xA1FF, stored as 0xA1FF0000. Without the link type the entry would be an ordinary file
    // holding the target path as text.
    if (e.symlink) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Works out the expected folder name from the archive's bytes: the prefix plus the first 16 hex
// digits of the BLAKE3 digest. The same bytes give the same folder.
std::string folder_for(const fs::path& archive) {
  return "app-backend-" + zembra::util::blake3_hex(read_file(archive)).substr(0, 16);
}

}  // namespace

TEST(BackendBundle, UnpacksOnceAndWritesTheMarker) {
  TempDir dir;
  const fs::path zip = dir / "backend.zip", data = dir / "backend-data";
  // "lib/" has its own folder entry, while "drizzle_sqlite" appears only inside a file's path, so
  // the extraction meets both forms.
  make_zip(zip, {{"index.js", "console.log(1)"}, {"lib/", ""}, {"lib/a.js", "a"}, {"drizzle_sqlite/0001.sql", "--"}});
  auto folder = zembra::main::extract_backend_bundle(zip, data);
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_EQ(folder->filename(), folder_for(zip));
  EXPECT_EQ(read_file(*folder / "index.js"), "console.log(1)");
  EXPECT_EQ(read_file(*folder / "lib/a.js"), "a");
  // The marker holds the whole digest, whereas the folder name carries just its first 16 digits.
  EXPECT_EQ(read_file(*folder / ".complete"), zembra::util::blake3_hex(read_file(zip)));

  // A second start with an intact folder touches nothing.
  write_file(*folder / "index.js", "edited");
  // An extraction of a new archive would remove this folder. That it survives shows the clean-up
  // is skipped too when the current folder is intact.
  fs::create_directories(data / "app-backend-old");
  auto again = zembra::main::extract_backend_bundle(zip, data);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(*folder / "index.js"), "edited");
  EXPECT_TRUE(fs::exists(data / "app-backend-old"));
}

TEST(BackendBundle, MissingEntryFileMeansExtractAgain) {
  TempDir dir;
  const fs::path zip = dir / "backend.zip", data = dir / "backend-data";
  make_zip(zip, {{"index.js", "v1"}});
  auto folder = zembra::main::extract_backend_bundle(zip, data);
  ASSERT_TRUE(folder.has_value());
  // The archive stays the same, so the folder name does too. The second call has to repair this
  // very folder and rewrite its marker, not move to another one.
  fs::remove(*folder / "index.js");
  write_file(*folder / ".complete", "stale");
  ASSERT_TRUE(zembra::main::extract_backend_bundle(zip, data).has_value());
  EXPECT_EQ(read_file(*folder / "index.js"), "v1");
  EXPECT_EQ(read_file(*folder / ".complete"), zembra::util::blake3_hex(read_file(zip)));
}

TEST(BackendBundle, NewArchiveReplacesOldFoldersOnly) {
  TempDir dir;
  const fs::path zip = dir / "backend.zip", data = dir / "backend-data";
  make_zip(zip, {{"index.js", "v1"}});
  auto first = zembra::main::extract_backend_bundle(zip, data);
  ASSERT_TRUE(first.has_value());
  // Three neighbours mark the limits of the clean-up: the bare name "app-backend" goes as well, an
  // unrelated folder stays, and a plain file stays even though its name has the prefix.
  fs::create_directories(data / "app-backend");
  fs::create_directories(data / "store");
  write_file(data / "app-backend-file", "a file, not a folder");
  // Rewriting the same path with other content changes the digest, and with it the folder name.
  make_zip(zip, {{"index.js", "v2"}});
  auto second = zembra::main::extract_backend_bundle(zip, data);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(data / "app-backend"));
  EXPECT_TRUE(fs::exists(data / "store"));
  EXPECT_TRUE(fs::exists(data / "app-backend-file"));
  EXPECT_EQ(read_file(*second / "index.js"), "v2");
}

TEST(BackendBundle, HostileArchivesAreRefusedWithoutAMarker) {
  // Two of the archives start with a harmless index.js, so good entries before the bad one must
  // not lead to a marker. "lib/../../evil.js" goes down one level and up two, which ends outside
  // the target.
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"climbs out", {{"index.js", "x"}, {"../evil.js", "x"}}},
      {"climbs out deeper", {{"lib/../../evil.js", "x"}}},
      {"absolute", {{"/tmp/evil.js", "x"}}},
      {"symbolic link", {{"index.js", "x"}, {"link", "/etc/passwd", true}}},
  };
  for (const auto& [label, entries] : cases) {
    TempDir dir;
    const fs::path zip = dir / "backend.zip", data = dir / "data" / "backend-data";
    make_zip(zip, entries);
    auto r = zembra::main::extract_backend_bundle(zip, data);
    EXPECT_FALSE(r.has_value()) << label;
    // The marker is what must be absent: with a matching one, a later start could take the partly
    // unpacked folder for a complete one.
    EXPECT_FALSE(fs::exists(data / folder_for(zip) / ".complete")) << label;
    EXPECT_FALSE(fs::exists(dir / "data" / "evil.js")) << label;
    EXPECT_FALSE(fs::exists(dir / "evil.js")) << label;
  }
}

TEST(BackendBundle, MissingOrBrokenArchiveIsAnError) {
  TempDir dir;
  EXPECT_FALSE(zembra::main::extract_backend_bundle(dir / "none.zip", dir / "data").has_value());
  write_file(dir / "broken.zip", "not a zip file at all");
  EXPECT_FALSE(zembra::main::extract_backend_bundle(dir / "broken.zip", dir / "data").has_value());
}
