// Delivering a backup: the local folder, a Google Drive upload against a loopback stand-in of the upload
// API, a network folder; and the target argument's JSON forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "backup/backup_fixture.h"
#include "platform/log.h"
#include "records/backup.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using records::BackupTarget;
using test::BackupTest;

// Runs automated backups of a small database and checks where the archive ends up, for three
// targets: the local folder, Google Drive and a network folder. The fixture opens the pool, stores
// the Drive settings and points the upload URL at a stub server, so a test only picks a target and
// reads the returned path, link or error. A manual clock that moves on after each run gives
// successive archives different names. The Drive and network tests also check that the local
// archive remains, even when delivery fails. The last test needs no fixture and checks how a
// target is read from JSON.
const std::string kToken = "ya29.secret-access-token-value";

class DeliveryTest : public BackupTest {
 protected:
  // Leaves Drive fully configured; tests for missing settings remove what they need gone.
  void SetUp() override {
    pool_ = open_with_rows(3);
    store_->set("zembra", "gdrive_backup_access_token", kToken);
    store_->set("zembra", "gdrive_backup_folder_id", "folder-123");
  }
  // The clock advances after failures too, so the first run in a test is stamped 091502, the
  // second 091503, and no run reuses the previous name.
  Result<std::string> backup(const BackupTarget& t) {
    auto r = backup::perform_automated_backup(app(), t, {.pool = &pool_, .clock = &clock_});
    clock_.advance(std::chrono::seconds(1));
    return r;
  }
  // A listing error counts as 0, so an expectation of `before + 1` fails instead of dereferencing
  // an error.
  std::size_t archives() const {
    auto list = backup::list_backups(app());
    return list ? list->size() : 0;
  }
  db::DbPool pool_;
  test::StubServer drive_;
  // Must stay declared after `drive_`: members are initialized in declaration order, and this one
  // needs the running stub's URL.
  test::ScopedEnv drive_url_{"ZEMBRA_GDRIVE_API_URL", drive_.url()};
};

TEST_F(DeliveryTest, LocalBackupIsListedFirst) {
  auto older = backup({});
  ASSERT_TRUE(older) << older.error().message;
  // Made a minute earlier (both are written within the same real second here).
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Index 1 is the modification time and index 0 the access time. The manual clock affects the
  // archive's name, not the file times set by the system.
  times[1].tv_sec = ::time(nullptr) - 60;
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, older->c_str(), times, 0), 0);
  auto r = backup({});
  ASSERT_TRUE(r) << r.error().message;
  // The stamp ends in 03 because the first call moved the clock on by one second.
  EXPECT_EQ(*r, (backups() / "zembra_backup_20250314_091503.zmbr").string());
  auto list = backup::list_backups(app());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, *r);
}

TEST_F(DeliveryTest, DriveUploadIsOneByteExactMultipartRequest) {
  drive_.on("POST", "/upload/drive/v3/files", {.status = 200, .body = R"({"id":"file-9","name":"x"})"});
  // Has to exist before the backup runs, or the log lines checked below would be missed.
  log::Capture capture;
  auto r = backup({BackupTarget::Kind::GDrive, ""});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "https://drive.google.com/file/d/file-9/view");

  ASSERT_EQ(drive_.requests().size(), 1u);
  const test::StubRequest req = drive_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.query, "uploadType=multipart");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(req.header("Content-Type"), "multipart/related; boundary=zembra_backup_boundary");
  // The local archive is the reference for the uploaded bytes; an empty read would make the
  // comparison meaningless, hence the assertion.
  const std::string archive = test::read_file(backups() / "zembra_backup_20250314_091502.zmbr");
  ASSERT_FALSE(archive.empty());
  const std::string expected =
      "--zembra_backup_boundary\r\n"
      "Content-Type: application/json; charset=UTF-8\r\n\r\n"
      R"({"name":"zembra_backup_20250314_091502.zmbr","parents":["folder-123"]})"
      "\r\n"
      "--zembra_backup_boundary\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      archive + "\r\n--zembra_backup_boundary--\r\n";
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary archive, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(req.body == expected) << "the body differs from the expected multipart bytes";
  EXPECT_TRUE(capture.contains("[backup] Drive backup uploaded: https://drive.google.com/file/d/file-9/view"));
  // The token is sent in the Authorization header but must not show up in a captured log line.
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.line.find(kToken), std::string::npos) << rec.line;
}

TEST_F(DeliveryTest, DriveRepliesMapToTheirTexts) {
  struct Case {
    test::StubReply reply;
    std::string want;  // success link or error text (a trailing '*' matches a prefix)
    bool ok;
  };
  // 401 has its own text, while 403 and 500 share the generic one with the status number. A 2xx
  // reply whose JSON has no string `id` (absent, a number, or an array at the top) still succeeds
  // with `unknown` in the link; a body that is not JSON fails despite status 200.
  const Case cases[] = {
      {{.status = 401, .body = "{}"}, "GDRIVE_AUTH_EXPIRED: access token expired — re-authenticate via Settings", false},
      {{.status = 403, .body = R"({"error":"forbidden"})"}, "GDrive upload HTTP 403", false},
      {{.status = 500, .body = "oops"}, "GDrive upload HTTP 500", false},
      {{.status = 200, .body = R"({"name":"no id"})"}, "https://drive.google.com/file/d/unknown/view", true},
      {{.status = 200, .body = R"({"id":42})"}, "https://drive.google.com/file/d/unknown/view", true},
      {{.status = 200, .body = R"(["file-1"])"}, "https://drive.google.com/file/d/unknown/view", true},
      {{.status = 201, .body = R"({"id":"abc"})"}, "https://drive.google.com/file/d/abc/view", true},
      {{.status = 200, .body = "<html>not json</html>"}, "error decoding response body: *", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Registers the same route again on each pass, so the current case's reply has to take over
    // from the previous one.
    drive_.on("POST", "/upload/drive/v3/files", c.reply);
    const std::size_t before = archives();
    auto r = backup({BackupTarget::Kind::GDrive, ""});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message);
    const std::string got = r ? *r : r.error().message;
    // Drops the '*' and compares the rest as a prefix, because the JSON parser's own wording
    // follows it.
    if (c.want.ends_with('*')) EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    else EXPECT_EQ(got, c.want);
    // The archive stays in the local folder whatever the upload did.
    EXPECT_EQ(archives(), before + 1);
  }
}

TEST_F(DeliveryTest, DriveSettingsMissingOrServiceUnreachable) {
  struct Case {
    std::function<void()> prepare;
    std::string want;
  };
  // The steps build on each other and must run in this order: the second puts the token back
  // before removing the folder id, and the third puts the folder id back before stopping the stub,
  // so one thing is wrong at a time.
  const Case cases[] = {
      {[&] { store_->remove("zembra", "gdrive_backup_access_token"); },
       "GDRIVE_NOT_CONFIGURED: no backup access token stored — authenticate via Settings"},
      {[&] {
         store_->set("zembra", "gdrive_backup_access_token", kToken);
         store_->remove("zembra", "gdrive_backup_folder_id");
       },
       "GDRIVE_NOT_CONFIGURED: no backup folder ID stored — configure via Settings"},
      {[&] {
         store_->set("zembra", "gdrive_backup_folder_id", "f");
         drive_.stop();
       },
       "GDrive upload failed: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    c.prepare();
    const std::size_t before = archives();
    auto r = backup({BackupTarget::Kind::GDrive, ""});
    ASSERT_FALSE(r);
    if (c.want.ends_with('*')) EXPECT_TRUE(r.error().message.starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().message;
    else EXPECT_EQ(r.error().message, c.want);
    // Missing settings do not prevent the archive either: it is written locally although nothing
    // can be uploaded.
    EXPECT_EQ(archives(), before + 1);
  }
  // The two configuration errors are raised without contacting the server, and the stopped stub
  // received nothing.
  EXPECT_TRUE(drive_.requests().empty());
}

TEST_F(DeliveryTest, NetworkFolderIsCreatedAndReceivesACopy) {
  // The test creates none of these nested folders itself, so delivery has to make the whole chain.
  const fs::path share = home_.path() / "mnt" / "nas" / "backups" / "new";
  auto r = backup({BackupTarget::Kind::Network, share.string()});
  ASSERT_TRUE(r) << r.error().message;
  // The result names the copy in the share, not the local archive it was made from.
  EXPECT_EQ(*r, (share / "zembra_backup_20250314_091502.zmbr").string());
  EXPECT_EQ(test::read_file(*r), test::read_file(backups() / "zembra_backup_20250314_091502.zmbr"));

  // A folder that cannot be reached: a path through a plain file.
  test::write_file(home_.path() / "plain-file", "x");
  // Using a file as a directory component fails with ENOTDIR, whose system text ends the expected
  // message.
  const std::string unreachable = (home_.path() / "plain-file" / "share").string();
  auto bad = backup({BackupTarget::Kind::Network, unreachable});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Cannot access UNC path " + unreachable + ": Not a directory");
  // One archive from the successful run and one from the failed run, stamped 02 and 03.
  EXPECT_EQ(archives(), 2u);
}

TEST(BackupTargetJson, FormsAndRefusals) {
  struct Case {
    const char* json;
    std::optional<BackupTarget> want;
    const char* error;
  };
  // `Local` and `GDrive` carry no value, so they are accepted bare or as a key with null;
  // `Network` needs a string value. Names are case-sensitive, and an object must have exactly one
  // key. In the raw literal the doubled backslashes are JSON escapes, so the path decodes to the
  // same text as the C++ literal beside it.
  const Case cases[] = {
      {R"("Local")", BackupTarget{BackupTarget::Kind::Local, ""}, nullptr},
      {R"("GDrive")", BackupTarget{BackupTarget::Kind::GDrive, ""}, nullptr},
      {R"({"Local":null})", BackupTarget{BackupTarget::Kind::Local, ""}, nullptr},
      {R"({"GDrive":null})", BackupTarget{BackupTarget::Kind::GDrive, ""}, nullptr},
      {R"({"Network":"\\\\nas\\share\\zembra"})", BackupTarget{BackupTarget::Kind::Network, "\\\\nas\\share\\zembra"}, nullptr},
      {R"("Network")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"("local")", std::nullopt, "unknown variant `local`, expected one of `Local`, `GDrive`, `Network`"},
      {R"({"Cloud":"x"})", std::nullopt, "unknown variant `Cloud`, expected one of `Local`, `GDrive`, `Network`"},
      {R"({"Network":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"Network":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"Local":"x"})", std::nullopt, "invalid type: string \"x\", expected unit"},
      {R"({"Network":"a","Local":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum BackupTarget"},
      {R"(["Local"])", std::nullopt, "invalid type: sequence, expected enum BackupTarget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = records::read_backup_target(nlohmann::json::parse(c.json));
    // A case with no `want` expects a refusal, and only then is `error` non-null and compared.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace zembra
