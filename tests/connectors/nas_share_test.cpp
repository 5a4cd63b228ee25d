// The NAS share walk against a real Samba smbd on loopback (tests/support/smbd_server.h): listing,
// threshold, file text, events and log lines, and the failures of the logon, the share and the listing,
// through the sync run on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "connector_fixture.h"
#include "connectors/connector_sync.h"
#include "connectors/nas.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "support/smbd_server.h"

namespace zembra::connector_nas {
namespace {

namespace fs = std::filesystem;
using records::ConnectorSyncStatus;

// 2024-05-01T10:20:30Z
constexpr std::int64_t kThreshold = 1'714'558'830;

void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

class NasShare : public test::ConnectorDb {
 protected:
  void SetUp() override {
    ConnectorDb::SetUp();
    env->pool = pool;
    env->events = &events;
    env->kinds = connector_sync::built_in_kinds(util::Secret("unused"));
  }
  void put(const std::string& rel, const std::string& text) {
    test::write_file(smbd.share_dir() / rel, text);
    fs::path dir = (smbd.share_dir() / rel).parent_path();
    for (; dir != smbd.share_dir(); dir = dir.parent_path())
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    fs::permissions(smbd.share_dir() / rel, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  }
  std::string credentials(const std::string& password, const std::string& share = "docs") {
    return nlohmann::json{{"host", "127.0.0.1"}, {"share", share}, {"username", smbd.user()}, {"password", password}}.dump();
  }
  void add_nas(const std::string& id, const std::string& root_path, const std::optional<std::string>& creds) {
    ASSERT_TRUE(connectors::create_connector(pool, id, "nas_smb", "Share", creds, root_path));
  }
  std::string run(const std::string& id) { return test::run_task(connector_sync::run_connector_sync(env, row(id))); }
  Result<connector_sync::WalkResult> walk(const std::string& id, const std::optional<std::string>& since = std::nullopt,
                    NasWalkOptions options = {}) {
    return sync_nas_connector({pool, &events, vault}, row(id), since, options);
  }
  std::string docs(const std::string& id) {
    return text("SELECT group_concat(external_id || '=' || title || ':' || content, '|') FROM (SELECT * FROM "
                "vault_documents WHERE source = 'connector:' || ?1 ORDER BY external_id)",
                {id});
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.target == "zembra_desktop::connector_nas") out.push_back(r.message);
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }

  test::SmbdServer smbd;
  test::ScopedEnv port{"ZEMBRA_SMB_PORT", std::to_string(smbd.port())};
  platform::RecordingEventSink events;
  connectors::VaultIndex vault;
  std::shared_ptr<connector_sync::SyncEnv> env = std::make_shared<connector_sync::SyncEnv>();
  log::Capture capture;
};

TEST_F(NasShare, TheWalkListsReadsAndStoresTheListedFiles) {
  const std::string hundred(100, 'b');
  put("Report.PDF", test::read_file(test::build_dir() / "test-fixtures" / "documents" / "three-pages.pdf"));
  put("notes.Md", "Short notes.");
  put("archive.pdf.bak", "not listed");
  put("image.png", "not listed");
  put("x.pdf/inner.txt", "inside a folder named like a file");
  put("sub/deep/c d.txt", "a name with a blank");
  put("blob100.pdf", hundred + "\x01\x02");
  put("blob101.pdf", hundred + "c");
  add_nas("n1", "//nas", credentials(smbd.password()));
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(docs("n1"),
            "Report.PDF=Report.PDF:Page one text\n\f\nPage two text\n\f\nPage three text\n\f\n|"
            "blob100.pdf=blob100.pdf:[binary file: blob100.pdf]|blob101.pdf=blob101.pdf:" + hundred + "c|"
            "notes.Md=notes.Md:Short notes.|sub/deep/c d.txt=c d.txt:a name with a blank|"
            "x.pdf/inner.txt=inner.txt:inside a folder named like a file");
  auto progress = events.payloads("connector-sync-progress");
  ASSERT_EQ(progress.size(), 6u);
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i], (nlohmann::json{{"connector_id", "n1"}, {"indexed", i + 1}, {"total", 6}}));
  EXPECT_EQ(events.count("connector-sync-start"), 1u);
  EXPECT_EQ(events.count("connector-sync-complete"), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"[nas] Sync complete for connector n1 — 6/6 files indexed"});
  const auto r = row("n1");
  EXPECT_EQ(r.sync_status, ConnectorSyncStatus::Complete);
  EXPECT_TRUE(r.last_full_sync_at);

  // A second full sync keeps one document per file; a renamed file gives a second one.
  set("n1", "last_full_sync_at = NULL");
  fs::rename(smbd.share_dir() / "notes.Md", smbd.share_dir() / "renamed.md");
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents"), "7");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents WHERE external_id IN ('notes.Md', 'renamed.md')"), "2");

  // A sub-path: the listing root moves, the external ids are relative to it.
  add_nas("n2", "//nas/sub/deep", credentials(smbd.password()));
  ASSERT_TRUE(walk("n2"));
  EXPECT_EQ(docs("n2"), "c d.txt=c d.txt:a name with a blank");
}

TEST_F(NasShare, TheThresholdKeepsFilesWrittenAfterItAndWalksOlderFolders) {
  put("old/at.txt", "written at the threshold");
  put("old/after.txt", "written a second after it");
  add_nas("n1", "", credentials(smbd.password()));
  ASSERT_TRUE(walk("n1"));
  // Both stored; then both rewritten, one at the threshold and one a second after it.
  put("old/at.txt", "rewritten at the threshold");
  put("old/after.txt", "rewritten a second after it");
  set_mtime(smbd.share_dir() / "old/at.txt", kThreshold);
  set_mtime(smbd.share_dir() / "old/after.txt", kThreshold + 1);
  set_mtime(smbd.share_dir() / "old", kThreshold - 86'400);
  ASSERT_TRUE(walk("n1", "2024-05-01T10:20:30Z"));
  EXPECT_EQ(docs("n1"), "old/after.txt=after.txt:rewritten a second after it|old/at.txt=at.txt:written at the threshold");

  // A file that vanishes between the listing and its read: a warning, the others still indexed.
  events.clear();
  capture.clear();
  ASSERT_TRUE(walk("n1", std::nullopt, {.after_listing = [&] { fs::remove(smbd.share_dir() / "old/at.txt"); }}));
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[nas] Failed to index file old/at.txt: Cannot read \\\\127.0.0.1\\docs\\old\\at.txt: "
                  "No such file or directory");
  EXPECT_EQ(l[1], "[nas] Sync complete for connector n1 — 1/2 files indexed");
  EXPECT_EQ(events.count("connector-sync-complete"), 1u);
}

// Incremental runs never lose a file and never read the whole share again for one bad file: files that
// fail in a run are kept apart and read at the next whatever their time, while the threshold moves to the
// listing's start after every run that listed the whole share; a file renamed or moved on the share, or
// copied in with an old time, is found by comparing the listing with what is stored.
TEST_F(NasShare, IncrementalRunsReadWhatFailedAndWhatMoved) {
  ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('max_file_bytes', '4096')"));
  put("a.txt", "The first file of the share, readable from the start.");
  put("b.txt", "The second file, unreadable in the first runs.");
  put("big.txt", std::string(5000, 'b'));  // over the cap on a file read whole: fails every run
  fs::permissions(smbd.share_dir() / "b.txt", fs::perms::owner_read | fs::perms::owner_write);
  for (const char* f : {"a.txt", "b.txt", "big.txt"}) set_mtime(smbd.share_dir() / f, kThreshold);  // long before any run
  add_nas("n1", "", credentials(smbd.password()));
  const std::string before_first = text("SELECT datetime('now')");
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(lines().back(), "[nas] Sync complete for connector n1 — 1/3 files indexed");
  ASSERT_TRUE(row("n1").last_full_sync_at);
  EXPECT_LE(*row("n1").last_full_sync_at, before_first);  // the listing's start, not the run's end
  EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM (SELECT external_id FROM connector_failed_files "
                 "WHERE connector_id = 'n1' ORDER BY external_id)"),
            "b.txt,big.txt");

  // The same two bad files: only they are read again, no unchanged file.
  capture.clear();
  EXPECT_EQ(run("n1"), "COMPLETE");
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::sort(l.begin(), l.begin() + 2);
  EXPECT_TRUE(l[0].starts_with("[nas] Failed to index file b.txt: Cannot read ")) << l[0];
  EXPECT_TRUE(l[1].starts_with("[nas] Failed to index file big.txt: Cannot read ")) << l[1];
  EXPECT_EQ(l[2], "[nas] Sync complete for connector n1 — 0/2 files indexed");

  // Readable now, its time unchanged: read at the next run; the big one stays in the list.
  fs::permissions(smbd.share_dir() / "b.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(lines().back(), "[nas] Sync complete for connector n1 — 1/2 files indexed");
  EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM connector_failed_files"), "big.txt");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:n1'"), "2");

  // The big one removed: nothing to read, nothing kept.
  fs::remove(smbd.share_dir() / "big.txt");
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(lines().back(), "[nas] Sync complete for connector n1 — 0/0 files indexed");
  EXPECT_EQ(text("SELECT COUNT(*) FROM connector_failed_files"), "0");

  // Renamed into a folder (a rename keeps the time) and a copy that kept an old time: both read.
  put("moved/a-renamed.txt", "The first file of the share, readable from the start.");
  set_mtime(smbd.share_dir() / "moved/a-renamed.txt", kThreshold);
  fs::remove(smbd.share_dir() / "a.txt");
  put("copied.txt", "A file copied in with the time it had elsewhere, long before.");
  set_mtime(smbd.share_dir() / "copied.txt", kThreshold);
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(lines().back(), "[nas] Sync complete for connector n1 — 2/2 files indexed");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents WHERE external_id IN ('moved/a-renamed.txt', 'copied.txt')"), "2");
}

TEST_F(NasShare, FailuresOfTheLogonTheShareAndTheListing) {
  put("a.txt", "text");
  put("locked/secret.txt", "unreadable");
  fs::permissions(smbd.share_dir() / "locked", fs::perms::owner_all);

  struct Case {
    const char* name;
    std::string root_path;
    std::optional<std::string> creds;
    std::string status, error;
    bool retry;
  };
  const Case cases[] = {
      {"a wrong password", "", credentials("wrong-password"), "FAILED", "SMB_AUTH_FAILED", false},
      {"an unknown share", "", credentials(smbd.password(), "nothere"), "FAILED", "SMB_SHARE_NOT_FOUND", false},
      {"no username", "", R"({"host":"127.0.0.1","share":"docs","password":"x"})", "INCOMPLETE",
       "Invalid NAS credentials JSON: missing field `username`", true},
      {"no credentials", "", std::nullopt, "INCOMPLETE", "INVALID_CREDENTIALS: no NAS credentials stored", true},
      {"an unreadable sub-directory", "", credentials(smbd.password()), "INCOMPLETE",
       "Cannot read directory \\\\127.0.0.1\\docs\\locked: Permission denied", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(++n);
    events.clear();
    add_nas(id, c.root_path, c.creds);
    EXPECT_EQ(run(id), c.status) << c.name;
    const auto r = row(id);
    EXPECT_TRUE(r.last_sync_error && r.last_sync_error->starts_with(c.error)) << c.name << ": " << r.last_sync_error.value_or("");
    EXPECT_EQ(r.next_retry_at.has_value(), c.retry) << c.name;
    EXPECT_EQ(events.count("connector-sync-complete"), 0u) << c.name;
    EXPECT_EQ(docs(id), "") << c.name;
  }
  // The password is in no log line and no event.
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find(smbd.password()), std::string::npos) << rec.message;
  for (const auto& e : events.events()) EXPECT_EQ(e.payload.dump().find(smbd.password()), std::string::npos);

  // The server gone: a transient failure naming the share.
  fs::remove_all(smbd.share_dir() / "locked");
  smbd.stop();
  add_nas("gone", "", credentials(smbd.password()));
  EXPECT_EQ(run("gone"), "INCOMPLETE");
  EXPECT_TRUE(row("gone").last_sync_error->starts_with("Cannot read directory \\\\127.0.0.1\\docs: "))
      << *row("gone").last_sync_error;
}

TEST_F(NasShare, EachFileIsReadWholeAsItIsWhenItsTurnComesNotAsTheListingSawIt) {
  // Lines of visible text of about `n` bytes, each line numbered so that a lost or repeated piece shows.
  auto lines_of = [](std::size_t n) {
    std::string out;
    for (int i = 0; out.size() < n; ++i) out += fmt::format("line {} of a long shared document\n", i);
    return out;
  };
  struct Case {
    std::string name;
    std::string listed;  // the content when the share is listed
    std::string read;    // the content when the file is read
  };
  const Case cases[] = {
      {"same.txt", "An unchanged short file.", "An unchanged short file."},
      {"grown.md", "A file that grows.\n", "A file that grows.\n" + lines_of(150'000)},
      {"shrunk.md", lines_of(150'000), "A file that shrank."},
      {"large.txt", lines_of(300'000), lines_of(300'000)},
      {"exact.txt", std::string(64 * 1024, 'e'), std::string(64 * 1024, 'e')},
      {"emptied.txt", "Soon empty.", ""},
  };
  for (const Case& c : cases) put(c.name, c.listed);
  add_nas("n1", "", credentials(smbd.password()));
  ASSERT_TRUE(walk("n1", std::nullopt, {.after_listing = [&] {
                     for (const Case& c : cases) test::write_file(smbd.share_dir() / c.name, c.read);
                   }}));
  for (const Case& c : cases) {
    const std::string stored = text("SELECT content FROM vault_documents WHERE external_id = ?1", {c.name});
    EXPECT_EQ(stored.size(), c.read.size()) << c.name;
    EXPECT_TRUE(stored == c.read) << c.name;
  }
  EXPECT_EQ(lines().back(), "[nas] Sync complete for connector n1 — 6/6 files indexed");
}

// The cap on a file read whole: a file listed over it is not read, one that grows past it after the
// listing is read no further; both are named in a warning, and the others are stored.
TEST_F(NasShare, FilesOverTheSizeCapAreSkippedNotHeld) {
  ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('max_file_bytes', '4096')"));
  put("fits.txt", std::string(4096, 'f'));
  put("listed-big.txt", std::string(5000, 'b'));
  put("grows.txt", "small when listed");
  add_nas("n1", "", credentials(smbd.password()));
  ASSERT_TRUE(walk("n1", std::nullopt, {.after_listing = [&] {
                     test::write_file(smbd.share_dir() / "grows.txt", std::string(200'000, 'g'));
                   }}));
  EXPECT_EQ(text("SELECT group_concat(external_id, '|') FROM vault_documents"), "fits.txt");
  const std::string root = "\\\\127.0.0.1\\docs\\";
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::sort(l.begin(), l.begin() + 2);  // in the server's listing order
  EXPECT_EQ(l, (std::vector<std::string>{
                   "[nas] Failed to index file grows.txt: Cannot read " + root + "grows.txt: file exceeds the size limit of 4096 bytes",
                   "[nas] Failed to index file listed-big.txt: Cannot read " + root + "listed-big.txt: file exceeds the size limit of 4096 bytes",
                   "[nas] Sync complete for connector n1 — 1/3 files indexed"}));

}

TEST_F(NasShare, AnEntryWithTheReparsePointAttributeIsAFileNeverWalkedInto) {
  // DFS links are what Samba lists with the attribute. Both point back at the share itself: walked into,
  // "loop" would be a folder the client cannot open (the walk fails), or the share again below itself.
  test::SmbdServer dfs({.dfs_links = true});
  test::ScopedEnv dfs_port{"ZEMBRA_SMB_PORT", std::to_string(dfs.port())};
  const auto readable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  test::write_file(dfs.share_dir() / "real.txt", "A plain file next to a link.");
  test::write_file(dfs.share_dir() / "sub" / "in.md", "A plain file in a plain folder.");
  for (const char* p : {"real.txt", "sub", "sub/in.md"}) fs::permissions(dfs.share_dir() / p, readable);
  const std::string target = "msdfs:127.0.0.1\\" + dfs.share();
  fs::create_symlink(target, dfs.share_dir() / "loop");
  add_nas("n1", "", credentials(dfs.password()));
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(docs("n1"), "real.txt=real.txt:A plain file next to a link.|sub/in.md=in.md:A plain file in a plain folder.");

  // A link with a listed name is listed like a file (reading it would ask the standard ports for a referral).
  fs::create_symlink(target, dfs.share_dir() / "link.txt");
  records::NasCredentials creds{"127.0.0.1", dfs.share(), dfs.user(), dfs.password(), std::nullopt, std::nullopt};
  auto session = connectors::SmbSession::open(
      {.credentials = connectors::SmbCredentials{"", dfs.user(), dfs.password()}, .stop_at_unreadable_folder = true,
       .links_as_files = true},
      smb_port());
  ASSERT_TRUE(session) << session.error().message;
  auto listed = list_files(*session, creds, "", false, 0);
  ASSERT_TRUE(listed) << listed.error().message;
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"link.txt", "real.txt", "sub/in.md"}));
}

TEST_F(NasShare, AnEmptyShareCompletesWithNoDocument) {
  add_nas("n1", "", credentials(smbd.password()));
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"connector-sync-start", "connector-sync-complete"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"[nas] Sync complete for connector n1 — 0/0 files indexed"});
}

}  // namespace
}  // namespace zembra::connector_nas
