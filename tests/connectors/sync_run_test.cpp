// The sync run, the six-hourly pass, the start-up recovery and sync-now, with scripted connector kinds
// (they return given texts and record what they were handed) on a real database.
#include "connectors/connector_sync.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "connector_fixture.h"
#include "platform/log.h"
#include "support/run_task.h"

namespace zembra::connector_sync {
namespace {

using records::ConnectorSyncStatus;

// What the scripted kinds were asked and what they answer.
struct Script {
  std::mutex mu;
  std::vector<std::string> ran;                              // connector ids, in order
  std::vector<std::optional<std::string>> thresholds;       // as handed to the kind
  std::string error;                                         // empty: success
  std::optional<std::int64_t> next_threshold = 1'714'558'830;  // what a walk reports (2024-05-01 10:20:30)
  std::uint64_t written = 0;
  SyncFolder folder{"root", false};
  std::function<void(const std::string& id)> during;         // runs inside the kind
};

SyncKinds scripted(std::shared_ptr<Script> s) {
  auto record = [s](const std::string& id, const std::optional<std::string>& since) -> Result<WalkResult> {
    std::function<void(const std::string&)> during;
    std::string error;
    WalkResult walked;
    {
      std::lock_guard lock(s->mu);
      s->ran.push_back(id);
      s->thresholds.push_back(since);
      during = s->during;
      error = s->error;
      walked.next_threshold = s->next_threshold;
      walked.written = s->written;
    }
    if (during) during(id);
    if (!error.empty()) return fail(error);
    return walked;
  };
  SyncKinds k;
  k.sync_nas = [record](const KindContext&, const Connector& c, const std::optional<std::string>& since) {
    return record(c.id, since);
  };
  k.new_drive_token_cache = [] { return std::shared_ptr<connector_gdrive::DriveTokenCache>(); };
  k.resolve_sync_folder = [s](const KindContext&, const Connector&) -> Result<SyncFolder> { return s->folder; };
  k.sync_gdrive = [record](const KindContext&, const std::string& id, const std::string&,
                           const std::shared_ptr<connector_gdrive::DriveTokenCache>&,
                           const std::optional<std::string>& since) { return record(id, since); };
  return k;
}

class SyncRun : public test::ConnectorDb {
 protected:
  void SetUp() override {
    ConnectorDb::SetUp();
    env->pool = pool;
    env->events = &events;
    env->kinds = scripted(script);
  }
  std::string run(const Connector& c) { return test::run_task(run_connector_sync(env, c)); }
  std::string run(const std::string& id) { return run(row(id)); }
  // The messages logged by the sync module, in order.
  std::vector<std::string> lines(std::string_view target = "zembra_desktop::connector_sync") {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.target == target) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  platform::RecordingEventSink events;
  std::shared_ptr<SyncEnv> env = std::make_shared<SyncEnv>();
  log::Capture capture;
};

TEST(SyncRules, PermanentErrorsAreExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SMB_AUTH_FAILED", true},
      {"GDRIVE_AUTH_EXPIRED", true},
      {"SMB_SHARE_NOT_FOUND", true},
      {"INVALID_CREDENTIALS", true},
      {"GDRIVE_AUTH_EXPIRED: the grant is gone", false},
      {"INVALID_CREDENTIALS: no NAS credentials stored", false},
      {"gdrive_auth_expired", false},
      {"SMB auth failed for user me", true},
      {"smb auth failed", false},
      {"Drive API error: 401 Unauthorized", false},
      // Words inside a text are no code: a folder or a server message may hold them.
      {"backend says UNAUTHORIZED", false},
      {"token auth revoked by the account", false},
      {"Cannot read directory \\\\nas\\UNAUTHORIZED: Permission denied", false},
      {"Cannot read \\\\nas\\docs\\auth revoked.txt: timed out", false},
      {"Auth Revoked", false},
      {"Cannot read directory \\\\nas\\docs: timed out", false},
      {"", false},
  };
  for (const auto& [text, permanent] : cases) EXPECT_EQ(is_permanent_error(text), permanent) << text;
}

TEST(SyncRules, TheThresholdIsUtcWithWholeSeconds) {
  log::Capture capture;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024-05-01 10:20:30", "2024-05-01T10:20:30Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01t08:20:30-02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01 10:20:30.987654Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30", std::nullopt},   // RFC 3339 needs its offset
      {"2024-02-30 10:20:30", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(parse_last_full_sync(stored), want) << stored;
  EXPECT_TRUE(capture.contains("[connector_sync] unreadable last_full_sync_at yesterday — full sync"));
}

TEST_F(SyncRun, ASuccessfulWalkCompletesTheRowWithoutAnErrorEvent) {
  add("a");
  set("a", "retry_count = 3, last_sync_error = 'old', next_retry_at = '2024-01-01 00:00:00', "
           "last_full_sync_at = '2024-05-01 10:20:30'");
  script->next_threshold = 1'714'600'000;
  EXPECT_EQ(run("a"), "COMPLETE");
  const Connector c = row("a");
  EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Complete);
  EXPECT_EQ(c.retry_count, 0);
  EXPECT_FALSE(c.last_sync_error || c.next_retry_at);
  // The next threshold is the start of this run's listing, as the walk reported it.
  EXPECT_EQ(c.last_full_sync_at, "2024-05-01 21:46:40");
  EXPECT_EQ(script->thresholds, (std::vector<std::optional<std::string>>{"2024-05-01T10:20:30Z"}));
  EXPECT_EQ(events.count("connector-sync-error"), 0u);
  EXPECT_TRUE(lines().empty());

  // A walk in which a file failed reports no threshold: the stored one stays, so nothing falls behind it.
  script->next_threshold.reset();
  EXPECT_EQ(run("a"), "COMPLETE");
  EXPECT_EQ(row("a").last_full_sync_at, "2024-05-01 21:46:40");
  EXPECT_EQ(row("a").sync_status, ConnectorSyncStatus::Complete);
}

// A connector deleted while its run goes on: what the run wrote after the delete is cleared at its end.
TEST_F(SyncRun, ARunOfAConnectorDeletedMeanwhileLeavesNothingBehind) {
  add("a");
  script->during = [&](const std::string&) {
    ASSERT_TRUE(connectors::delete_connector(pool, "a"));
    ASSERT_TRUE(connectors::upsert_connector_document(pool, {}, {"a", "late.txt", "late.txt", "written after the delete"}));
  };
  run("a");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM connectors"), "0");
}

// A run that wrote documents is followed by what folder indexing is followed by (set-up: the spell
// corrector's rebuild); one that wrote none or failed is not.
TEST_F(SyncRun, ARunThatWroteDocumentsCallsTheAfterHook) {
  add("a");
  int after = 0;
  env->after_documents_written = [&] { ++after; };
  EXPECT_EQ(run("a"), "COMPLETE");
  EXPECT_EQ(after, 0);
  script->written = 2;
  EXPECT_EQ(run("a"), "COMPLETE");
  EXPECT_EQ(after, 1);
  script->error = "offline";
  EXPECT_EQ(run("a"), "INCOMPLETE");
  EXPECT_EQ(after, 1);
}

TEST_F(SyncRun, TransientErrorsBackOffFromTheGivenRetryCount) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{0, 300}, {1, 1800}, {2, 3600}, {7, 3600}, {-1, 3600}};
  script->error = "Cannot read directory \\\\nas\\docs: timed out";
  for (const auto& [count, delay] : cases) {
    SCOPED_TRACE(count);
    capture.clear();
    events.clear();
    add("a");
    set("a", "retry_count = " + std::to_string(count));
    EXPECT_EQ(run("a"), "INCOMPLETE");
    const Connector c = row("a");
    EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Incomplete);
    EXPECT_EQ(c.retry_count, count + 1);
    EXPECT_EQ(c.last_sync_error, script->error);
    EXPECT_EQ(text("SELECT next_retry_at = datetime(updated_at, ?1) FROM connectors WHERE id = 'a'",
                   {"+" + std::to_string(delay) + " seconds"}),
              "1");
    EXPECT_EQ(lines(), (std::vector<std::string>{fmt::format("[connector_sync] Transient error for a (retry {} → +{}s): {}",
                                                             count, delay, script->error)}));
    ASSERT_EQ(events.payloads("connector-sync-error"),
              (std::vector<nlohmann::json>{{{"connector_id", "a"}, {"error", script->error}}}));
    sql("DELETE FROM connectors");
  }
}

TEST_F(SyncRun, APermanentErrorFailsTheRowAndKeepsItsCount) {
  add("a");
  set("a", "retry_count = 2, next_retry_at = datetime('now')");
  script->error = "GDRIVE_AUTH_EXPIRED";
  EXPECT_EQ(run("a"), "FAILED");
  const Connector c = row("a");
  EXPECT_EQ(c.sync_status, ConnectorSyncStatus::Failed);
  EXPECT_EQ(c.retry_count, 2);
  EXPECT_FALSE(c.next_retry_at);
  EXPECT_EQ(c.last_sync_error, "GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(events.count("connector-sync-error"), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[connector_sync] Permanent error for a: GDRIVE_AUTH_EXPIRED"}));
}

TEST_F(SyncRun, TheTypeOfTheGivenRecordChoosesTheKind) {
  add("a");
  set("a", "last_full_sync_at = 'garbage'");
  Connector upper = row("a");
  upper.connector_type = "GDRIVE";  // the table's CHECK keeps this out of a row
  EXPECT_EQ(run(upper), "INCOMPLETE");
  EXPECT_EQ(row("a").last_sync_error, "INVALID_CONNECTOR_TYPE: Unknown connector_type: GDRIVE");
  EXPECT_TRUE(script->ran.empty());
  // The threshold is read before the type: its warning comes first.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "[connector_sync] unreadable last_full_sync_at garbage — full sync");

  // Kinds not built fail transiently.
  env->kinds = SyncKinds{};
  add("g", "gdrive");
  EXPECT_EQ(run("g"), "INCOMPLETE");
  EXPECT_EQ(row("g").last_sync_error, "NOT_IMPLEMENTED: gdrive connector");
  EXPECT_EQ(run("a"), "INCOMPLETE");
  EXPECT_EQ(row("a").last_sync_error, "NOT_IMPLEMENTED: nas_smb connector");
}

TEST_F(SyncRun, TheDriveWalkGetsTheThresholdOnlyWhileTheFolderStays) {
  add("g", "gdrive");
  set("g", "last_full_sync_at = '2024-05-01 10:20:30'");
  EXPECT_EQ(run("g"), "COMPLETE");
  set("g", "last_full_sync_at = '2024-05-01 10:20:30'");
  script->folder = {"abc", true};
  EXPECT_EQ(run("g"), "COMPLETE");
  add("n", "gdrive");  // never synced: no threshold, no warning
  script->folder = {"root", false};
  EXPECT_EQ(run("n"), "COMPLETE");
  EXPECT_EQ(script->thresholds,
            (std::vector<std::optional<std::string>>{"2024-05-01T10:20:30Z", std::nullopt, std::nullopt}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SyncRun, FailingStatusWritesAreLoggedAndTheWordStays) {
  add("a");
  set("a", "retry_count = 1, last_sync_error = 'before'");
  const std::string before = text("SELECT sync_status || updated_at || last_sync_error FROM connectors WHERE id = 'a'");
  sql("CREATE TRIGGER no_syncing BEFORE UPDATE ON connectors WHEN NEW.sync_status = 'SYNCING' "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_EQ(run("a"), "FAILED");
  EXPECT_EQ(text("SELECT sync_status || updated_at || last_sync_error FROM connectors WHERE id = 'a'"), before);
  EXPECT_TRUE(script->ran.empty());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[connector_sync] Failed to transition a to SYNCING: database is locked"}));
  sql("DROP TRIGGER no_syncing");

  struct Case {
    const char* status;
    std::string error;
    const char* word;
  };
  for (const Case& c : {Case{"COMPLETE", "", "COMPLETE"}, Case{"FAILED", "SMB_AUTH_FAILED", "FAILED"},
                        Case{"INCOMPLETE", "offline", "INCOMPLETE"}}) {
    SCOPED_TRACE(c.status);
    capture.clear();
    sql(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON connectors WHEN NEW.sync_status = '{}' "
                    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                    c.status));
    script->error = c.error;
    EXPECT_EQ(run("a"), c.word);
    EXPECT_EQ(row("a").sync_status, ConnectorSyncStatus::Syncing);
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), fmt::format("[connector_sync] Failed to mark a {}: disk I/O error", c.status));
    sql("DROP TRIGGER refuse");
  }
}

TEST_F(SyncRun, SyncNowAnswersTheWordOrWhyItDidNotRun) {
  EXPECT_EQ(test::run_task(connector_sync_now(env, "ghost")).error().message, "Connector ghost not found");
  add("s");
  set("s", "sync_status = 'SYNCING'");
  EXPECT_EQ(test::run_task(connector_sync_now(env, "s")).error().message, "ALREADY_SYNCING");
  EXPECT_TRUE(script->ran.empty());
  for (const char* status : {"PENDING", "COMPLETE", "INCOMPLETE", "FAILED"}) {
    SCOPED_TRACE(status);
    set("s", fmt::format("sync_status = '{}', next_retry_at = datetime('now', '+1 hours')", status));
    script->error = "offline";
    EXPECT_EQ(test::run_task(connector_sync_now(env, "s")).value(), "INCOMPLETE");  // a failed run is a word
  }
  EXPECT_EQ(script->ran.size(), 4u);
}

TEST_F(SyncRun, OneRunPerConnectorAtATime) {
  add("a");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  script->during = [&](const std::string&) {
    // A connector_reset during the run: the stored row says PENDING, but the run goes on.
    (void)connectors::reset_connector(pool, "a");
    entered.set_value();
    released.wait();
  };
  auto first = asio::co_spawn(platform::shared_runtime().executor(), connector_sync_now(env, "a"), asio::use_future);
  entered.get_future().wait();
  script->during = nullptr;
  EXPECT_EQ(test::run_task(connector_sync_now(env, "a")).error().message, "ALREADY_SYNCING");
  // The background starters skip it too, though its row reads PENDING.
  test::run_task(run_scheduled_pass(env));
  test::run_task(recover_connectors_on_startup(env));
  release.set_value();
  EXPECT_EQ(first.get().value(), "COMPLETE");
  EXPECT_EQ(script->ran, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(capture.contains("[connector_sync] a is already syncing here; skipped"));
  // Released afterwards.
  EXPECT_EQ(test::run_task(connector_sync_now(env, "a")).value(), "COMPLETE");
}

// The loop on a clock that moves only when slept on (or when a run says so): due retries run at the first
// minute's check after they fall due, the full pass (due, then PENDING and COMPLETE) six hours after the
// previous pass ended.
TEST_F(SyncRun, DueRetriesRunWithinAMinuteAndThePassResyncsCompleteConnectorsEverySixHours) {
  platform::ManualClock clock;
  platform::Runtime rt({.io_threads = 1, .blocking_threads = 2, .clock = &clock});
  env->runtime = &rt;
  env->due_check_period = std::chrono::minutes(30);  // fewer wakes for the test; the rule is the same
  const auto start = clock.now();
  for (const char* id : {"due_new", "due_old", "pend_old", "pend_new", "done", "failed", "later"}) add(id);
  set("due_new", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '-1 minutes'), created_at = '2025-02-01 00:00:00'");
  set("due_old", "sync_status = 'FAILED', next_retry_at = datetime('now', '-2 hours'), created_at = '2025-01-01 00:00:00'");
  set("pend_old", "created_at = '2024-01-01 00:00:00'");
  set("pend_new", "created_at = '2024-02-01 00:00:00'");
  set("done", "sync_status = 'COMPLETE', created_at = '2023-01-01 00:00:00'");
  set("failed", "sync_status = 'FAILED'");
  set("later", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '+1 hours')");
  std::vector<std::pair<std::string, platform::Clock::SystemTime>> runs;
  script->during = [&](const std::string& id) {
    runs.emplace_back(id, clock.now());
    if (id == "pend_new" && runs.size() < 7) clock.advance(std::chrono::hours(1));  // a first pass that takes an hour
  };
  std::vector<platform::Clock::SystemTime> wakes;
  env->stop_loop = [&] {
    wakes.push_back(clock.now());
    return clock.now() - start > std::chrono::hours(14);
  };
  asio::co_spawn(rt.executor(), run_scheduled_sync_loop(env), asio::use_future).get();

  using std::chrono::hours;
  using std::chrono::minutes;
  // The due rows at the first check (not six hours later), oldest due first; then, at six hours, the
  // never-synced and the COMPLETE ones (each run before has left its row COMPLETE, so all come again).
  std::vector<std::string> order;
  for (const auto& [id, at] : runs) order.push_back(id);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0], std::make_pair(std::string("due_old"), start + minutes(30)));
  EXPECT_EQ(runs[1], std::make_pair(std::string("due_new"), start + minutes(30)));
  const std::vector<std::string> pass = {"due_new", "due_old", "pend_new", "pend_old", "done"};
  std::vector<std::string> want = {"due_old", "due_new"};
  want.insert(want.end(), pass.begin(), pass.end());
  want.insert(want.end(), pass.begin(), pass.end());
  EXPECT_EQ(order, want);
  // The first pass at six hours; the second six hours after the first (an hour long) ended.
  EXPECT_EQ(runs[2].second, start + hours(6));
  EXPECT_EQ(runs[7].second, start + hours(6) + hours(1) + hours(6));
  EXPECT_EQ(std::count(order.begin(), order.end(), "failed"), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), "later"), 0);
  for (const auto& d : clock.sleeps()) EXPECT_EQ(d, minutes(30));
  const auto got = lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), "[connector_sync] Scheduled sync pass starting"), 2);
}

TEST_F(SyncRun, APassGoesOnPastAFailedDueListAndStopsAtAFailedFullList) {
  add("due");
  set("due", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '-1 minutes')");
  add("pend");
  env->pool = faulty_pool();
  fail_select_at = 1;
  test::run_task(run_scheduled_pass(env));
  EXPECT_EQ(script->ran, (std::vector<std::string>{"pend"}));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("[connector_sync] Retry queue poll failed: ")) << got[1];
  EXPECT_NE(got[1].find("prohibited"), std::string::npos) << got[1];

  script->ran.clear();
  capture.clear();
  fail_select_at = 3;  // the due list, the run's look at its row, then the full list
  test::run_task(run_scheduled_pass(env));
  EXPECT_EQ(script->ran, (std::vector<std::string>{"due"}));
  got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().starts_with("[connector_sync] Connector list failed: ")) << got.back();
}

TEST_F(SyncRun, StartUpRecoveryPurgesRepairsAndRunsTheWaiting) {
  for (const char* key : {"gdrive_client_id", "gdrive_client_secret", "gdrive_connected_email", "theme"})
    sql(fmt::format("INSERT INTO config (key, value) VALUES ('{}', 'v')", key));
  sql("CREATE TRIGGER keep BEFORE DELETE ON config WHEN OLD.key = 'gdrive_client_secret' "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  for (const char* id : {"stale", "pend", "inc", "done", "failed", "busy"}) add(id);
  set("stale", "sync_status = 'SYNCING', retry_count = 2, created_at = '2024-03-01 00:00:00'");
  set("pend", "created_at = '2024-02-01 00:00:00'");
  set("inc", "sync_status = 'INCOMPLETE', next_retry_at = datetime('now', '+1 hours'), created_at = '2024-01-01 00:00:00'");
  set("done", "sync_status = 'COMPLETE'");
  set("failed", "sync_status = 'FAILED'");
  set("busy", "sync_status = 'SYNCING'");
  ASSERT_TRUE(env->running->claim("busy"));  // a run of this process holds it
  // Every INCOMPLETE write, as the row then held it.
  sql("CREATE TABLE audit (id TEXT, error TEXT, retry INTEGER, in_60s INTEGER)");
  sql("CREATE TRIGGER audit_incomplete AFTER UPDATE ON connectors WHEN NEW.sync_status = 'INCOMPLETE' BEGIN "
      "INSERT INTO audit VALUES (NEW.id, NEW.last_sync_error, NEW.retry_count, "
      "NEW.next_retry_at = datetime(NEW.updated_at, '+60 seconds')); END");
  test::run_task(recover_connectors_on_startup(env));

  EXPECT_EQ(text("SELECT group_concat(key, ',') FROM (SELECT key FROM config WHERE key <> 'node_id' ORDER BY key)"),
            "gdrive_client_secret,theme");
  EXPECT_EQ(lines("zembra_desktop::connector_gdrive"),
            (std::vector<std::string>{"[gdrive] Could not purge legacy config key gdrive_client_secret: database is locked"}));
  EXPECT_EQ(script->ran, (std::vector<std::string>{"stale", "pend", "inc"}));
  EXPECT_EQ(text("SELECT group_concat(id || '|' || error || '|' || retry || '|' || in_60s, ';') FROM audit"),
            "stale|crash recovery: was SYNCING on startup|3|1");
  EXPECT_EQ(row("stale").sync_status, ConnectorSyncStatus::Complete);  // then run at once
  EXPECT_EQ(row("busy").sync_status, ConnectorSyncStatus::Syncing);
  auto got = lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), "[connector_sync] Recovering stale SYNCING connector stale on startup"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "[connector_sync] Recovering stale SYNCING connector busy on startup"), 0);
}

TEST_F(SyncRun, StartUpRecoveryListFailures) {
  add("pend");
  env->pool = faulty_pool();
  fail_select_at = 1;  // the SYNCING list
  test::run_task(recover_connectors_on_startup(env));
  EXPECT_EQ(script->ran, (std::vector<std::string>{"pend"}));
  ASSERT_FALSE(lines().empty());
  EXPECT_TRUE(lines().front().starts_with("[connector_sync] Stale SYNCING check failed: ")) << lines().front();

  script->ran.clear();
  capture.clear();
  sql("UPDATE connectors SET sync_status = 'PENDING'");
  fail_select_at = 2;  // the full list
  test::run_task(recover_connectors_on_startup(env));
  EXPECT_TRUE(script->ran.empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines().front().starts_with("[connector_sync] Cannot list connectors on startup: ")) << lines().front();
}

TEST_F(SyncRun, TheEndOfTheRuntimeDoesNotWaitForTheSixHourTimer) {
  auto rt = std::make_unique<platform::Runtime>(platform::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  env->runtime = rt.get();
  rt->spawn(run_scheduled_sync_loop(env));
  const auto t0 = std::chrono::steady_clock::now();
  rt->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(script->ran.empty());
}

}  // namespace
}  // namespace zembra::connector_sync
