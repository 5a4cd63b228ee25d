// The vault pulse on a real encrypted database and real files: ghost reconcile, the event, the daily gate
// and the retention sweep; the loop with a short period.
#include "pulse_controller/pulse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/test_env.h"

namespace zembra::pulse_controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The device id that SetUp stores in config and add_document stamps by default, which is what
// makes a document this device's own.
const std::string kNode = "this-node";

// Each test gets an open database with a node id, a real folder for files and a recording sink.
// The helpers write rows by plain SQL, so run_pass alone decides what is removed, reported and
// swept.
class PulseTest : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('node_id', ?1)", {kNode}));
    files_ = home_.path() / "files";
    fs::create_directories(files_);
  }
  // A live document indexed by `node` (this device unless told otherwise; nothing: unstamped).
  std::int64_t add_document(const std::string& path, std::optional<std::int64_t> size = std::nullopt,
                            std::optional<std::string> node = kNode) {
    // seq_ gives each row a hash of its own. MAX(id) below is the new row because nothing else
    // inserts documents during a test.
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3, size_bytes, indexed_by_node_id) "
                              "VALUES (?1, 'f', ?2, ?3, ?4)",
                              {path, std::to_string(++seq_), size, node}));
    return pool_.query_value("SELECT MAX(id) FROM documents")->value().as_int();
  }
  std::string existing_file(const std::string& name) {
    const fs::path p = files_ / name;
    test::write_file(p, "x");
    return p.string();
  }
  // Removal by the pulse is a flag on the row, so the row must still be there to be read.
  bool deleted(std::int64_t id) { return pool_.query_value("SELECT is_deleted FROM documents WHERE id = ?1", {id})->value().as_bool(); }
  // Nothing is returned both for a missing row and for a failed query.
  std::optional<std::string> marker() {
    auto v = pool_.query_value("SELECT value FROM config WHERE key = 'last_retention_sweep_day'");
    return v && *v ? std::optional<std::string>((*v)->as_text()) : std::nullopt;
  }
  // An upsert, so it works whether or not an earlier pass has already written the marker.
  void set_marker(const std::string& v) {
    ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('last_retention_sweep_day', ?1) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {v}));
  }
  std::int64_t count(const std::string& sql) { return pool_.query_value(sql)->value().as_int(); }

  db::DbPool pool_;
  fs::path files_;
  platform::RecordingEventSink events_;
  int seq_ = 0;
};

TEST_F(PulseTest, EmptyVaultEmitsZerosAndNoReconcileLine) {
  log::Capture logs;
  auto out = run_pass(pool_, &events_, 100);
  EXPECT_TRUE(out.reached_event);
  auto all = events_.events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "vault-pulse");
  EXPECT_TRUE(all[0].to_all);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys in alphabetical
  // order.
  EXPECT_EQ(all[0].payload.dump(), R"({"doc_count":0,"removed":0,"total_bytes":0})");
  EXPECT_FALSE(logs.contains("pulse: reconciled ghost files"));
}

TEST_F(PulseTest, GhostsAreSoftDeletedAndTheTotalsLeaveThemOut) {
  const auto kept = add_document(existing_file("a.txt"), 10);
  const auto folder = add_document(files_.string(), 5);  // a folder exists too
  // The target is written first, so the link resolves and its document has to stay live.
  fs::create_symlink(existing_file("target.txt"), files_ / "link.txt");
  const auto link = add_document((files_ / "link.txt").string(), 1);
  const auto gone = add_document((files_ / "gone.txt").string(), 100);
  const auto dangling_path = files_ / "dangling";
  // The link itself exists but leads nowhere. The existence check follows links, so this counts as
  // a missing file.
  fs::create_symlink(files_ / "nowhere", dangling_path);
  const auto dangling = add_document(dangling_path.string(), 1000);
  // Nothing exists under this share path here, so it is treated like any other missing file.
  const auto unreachable = add_document("//server/share/x.txt", 7);
  log::Capture logs;
  auto out = run_pass(pool_, &events_, 100);
  EXPECT_FALSE(deleted(kept));
  EXPECT_FALSE(deleted(folder));
  EXPECT_FALSE(deleted(link));
  EXPECT_TRUE(deleted(gone));
  EXPECT_TRUE(deleted(dangling));
  EXPECT_TRUE(deleted(unreachable));
  EXPECT_EQ(out.removed, 3u);
  // The totals are taken after the removal: 10 + 5 + 1 = 16 bytes in 3 documents, without the 100,
  // 1000 and 7 of the ghosts.
  EXPECT_EQ(events_.payloads("vault-pulse").at(0),
            (nlohmann::json{{"doc_count", 3}, {"total_bytes", 16}, {"removed", 3}}));
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.message != "pulse: reconciled ghost files — usage updated") continue;
    found = true;
    EXPECT_EQ(r.target, "zembra_desktop::pulse_controller");
    // Fields are read by position, so their order matters: removed comes first and the 16 bytes
    // last.
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].key, "removed");
    EXPECT_EQ(std::get<std::int64_t>(r.fields[0].value), 3);
    EXPECT_EQ(std::get<std::int64_t>(r.fields[1].value), 3);
    EXPECT_EQ(std::get<std::int64_t>(r.fields[2].value), 16);
  }
  EXPECT_TRUE(found);

  // The next pass finds nothing more.
  events_.clear();
  // The count is per pass: documents already marked deleted are not counted again.
  EXPECT_EQ(run_pass(pool_, &events_, 100).removed, 0u);
  EXPECT_EQ(events_.payloads("vault-pulse").at(0)["removed"], 0);
}

// The documents of other devices name their files, not this device's: missing here, they stay live (their
// own device removes them, and the removal replicates). Unstamped ones are nobody's.
TEST_F(PulseTest, OnlyThisDevicesGhostsAreRemoved) {
  // None of the four paths exists, so only the stamp decides which document goes.
  const std::string gone = (files_ / "gone.txt").string();
  const auto mine = add_document(gone, 1);
  const auto theirs = add_document(gone + "2", 2, std::string("other-node"));
  const auto unstamped = add_document(gone + "3", 4, std::nullopt);
  const auto empty = add_document(gone + "4", 8, std::string());
  auto out = run_pass(pool_, &events_, 100);
  EXPECT_TRUE(deleted(mine));
  for (auto id : {theirs, unstamped, empty}) EXPECT_FALSE(deleted(id)) << id;
  // The three documents left live add up to 2 + 4 + 8 = 14 bytes, though their files are missing
  // too.
  EXPECT_EQ(events_.payloads("vault-pulse").at(0), (nlohmann::json{{"doc_count", 3}, {"total_bytes", 14}, {"removed", 1}}));
  // Without a node id of its own, the pulse removes nothing.
  ASSERT_TRUE(pool_.execute("DELETE FROM config WHERE key = 'node_id'"));
  // Now two rows carry an empty stamp. A missing node id treated as an empty string would match
  // them, and the expected 0 rules that out.
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = '' WHERE id = ?1", {mine}));
  ASSERT_TRUE(pool_.execute("UPDATE documents SET is_deleted = FALSE"));
  EXPECT_EQ(run_pass(pool_, &events_, 100).removed, 0u);
  (void)out;
}

TEST_F(PulseTest, AFailedLiveQueryEndsThePassWithAWarning) {
  // Renaming the table makes only the document query fail; config stays readable for the marker
  // check.
  ASSERT_TRUE(pool_.execute("ALTER TABLE documents RENAME TO documents_away"));
  log::Capture logs;
  auto out = run_pass(pool_, &events_, 100);
  // The pass stops before the event and the sweep. With no marker written, the day's sweep is
  // still due on a later pass.
  EXPECT_FALSE(out.reached_event);
  EXPECT_FALSE(out.swept);
  EXPECT_EQ(events_.count("vault-pulse"), 0u);
  EXPECT_EQ(marker(), std::nullopt);
  bool warned = false;
  for (const auto& r : logs.records())
    if (r.message == "pulse: failed to query documents" && r.level == log::Level::Warn && !r.fields.empty() &&
        r.fields[0].key == "error")
      warned = true;
  EXPECT_TRUE(warned);
}

TEST(PulseMarker, ParsesDigitsWithOnePlus) {
  // Text that is not a plain number gives 0, which is no day of the year, so it can never hold a
  // sweep back. 4294967295 is the largest 32-bit value; one more gives 0 too instead of wrapping.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"348", 348}, {"+348", 348}, {"7", 7},   {"007", 7},     {"abc", 0},        {"-5", 0},
      {"", 0},      {"+", 0},      {"++1", 0}, {" 5", 0},      {"4294967295", 4294967295u}, {"4294967296", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_marker(text), value) << text;
}

TEST(PulseDay, DayOfTheYearInTheLocalZone) {
  const auto utc = platform::TimeZone::named("UTC");
  const auto kiritimati = platform::TimeZone::named("Pacific/Kiritimati");  // UTC+14
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Noon UTC plus 14 hours is 02:00 on 1 January, so the same instant is day 366 in one zone and
  // day 1 in the other.
  const auto dec31 = sys_days{2024y / December / 31} + 12h;  // a leap year
  EXPECT_EQ(day_of_year(dec31, utc), 366u);
  EXPECT_EQ(day_of_year(dec31, kiritimati), 1u);
  EXPECT_EQ(day_of_year(sys_days{2025y / January / 7}, utc), 7u);
  // 334 days up to the end of November plus 14 make 348; the count starts at 1.
  EXPECT_EQ(day_of_year(sys_days{2025y / December / 14}, utc), 348u);
}

TEST_F(PulseTest, TheDailyGate) {
  // The gate compares the parsed marker with today, not the text: "+348" equals 348 and blocks the
  // sweep, while "-348" parses to 0 and lets it run.
  struct Case {
    std::optional<std::string> stored;
    unsigned today;
    bool sweeps;
  } cases[] = {
      {std::nullopt, 348, true}, {"abc", 348, true}, {"-348", 348, true}, {"", 348, true},
      {"+348", 348, false},      {"348", 348, false}, {"347", 348, true},
  };
  for (const auto& c : cases) {
    // A sweep in the round before left a marker, so it has to go for the case without one to be
    // real.
    ASSERT_TRUE(pool_.execute("DELETE FROM config WHERE key = 'last_retention_sweep_day'"));
    if (c.stored) set_marker(*c.stored);
    EXPECT_EQ(run_pass(pool_, &events_, c.today).swept, c.sweeps) << c.stored.value_or("(none)");
    if (c.sweeps) {
      EXPECT_EQ(marker(), std::to_string(c.today));
    }
  }
  // Once per day however many passes follow; the next day again.
  EXPECT_FALSE(run_pass(pool_, &events_, 348).swept);
  // The last case swept and stored 348, so another pass for 348 does nothing and 349 is the first
  // day due again.
  EXPECT_TRUE(run_pass(pool_, &events_, 349).swept);
  EXPECT_EQ(marker(), "349");
}

TEST_F(PulseTest, TheSweepDeletesOldTracesExpiredCacheAndOldSummaries) {
  // The time is an SQL expression joined into the statement; as a bound parameter it would be
  // stored as text and not evaluated.
  auto trace = [&](const std::string& id, const char* completed) {
    ASSERT_TRUE(pool_.execute(std::string("INSERT INTO traces (trace_id, session_id, intent, model_id, completed_at) "
                                          "VALUES (?1, 's', 'Chat', 'm', ") + completed + ")",
                              {id}));
  };
  // The pair brackets the retention in force: 31 days is too old, 29 is not. A trace without a
  // completion time is kept whatever its age.
  trace("old", "datetime('now', '-31 days')");
  trace("recent", "datetime('now', '-29 days')");
  trace("running", "NULL");
  auto cache = [&](const std::string& hash, const char* expires) {
    ASSERT_TRUE(pool_.execute(std::string("INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
                                          "VALUES (?1, 'q', '[]', ") + expires + ")",
                              {hash}));
  };
  cache("expired", "datetime('now', '-1 hour')");
  // By the time of the sweep this moment is the present or just past, and both count as expired.
  // Together with "expired" that makes the 2 deleted entries.
  cache("now", "CURRENT_TIMESTAMP");
  cache("fresh", "datetime('now', '+1 hour')");
  std::string vector_text = "[1";  // 384 floats, as the summaries' vectors are stored
  for (int i = 1; i < 384; ++i) vector_text += ",0";
  vector_text += "]";
  // Summary i is 60 - i minutes old, so 0 is the oldest and 59 the newest. Keeping 50 removes the
  // texts 0 to 9.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(pool_.execute("INSERT INTO chat_summaries (session_id, summary, created_at) VALUES ('s', ?1, "
                              "datetime('now', ?2))",
                              {std::to_string(i), "-" + std::to_string(60 - i) + " minutes"}));
    ASSERT_TRUE(pool_.execute("INSERT INTO vec_summary_embeddings (summary_id, embedding) VALUES (?1, ?2)",
                              {count("SELECT MAX(id) FROM chat_summaries"), vector_text}));
  }
  log::Capture logs;
  ASSERT_TRUE(run_pass(pool_, &events_, 10).swept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE trace_id = 'old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM web_search_cache"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 50);
  // The cast matters: as text "10" sorts before "9", which would hide a 9 that was left behind.
  EXPECT_EQ(count("SELECT MIN(CAST(summary AS INTEGER)) FROM chat_summaries"), 10) << "the 10 oldest went";
  // Their vectors went with them; the others stayed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings"), 50);
  // The total of 50 would also hold if the wrong vectors had gone; this ties each remaining vector
  // to a remaining summary.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_summary_embeddings WHERE summary_id IN (SELECT id FROM chat_summaries)"), 50);
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message != "daily retention sweep complete") continue;
    logged = true;
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].key, "deleted_traces");
    EXPECT_EQ(std::get<std::int64_t>(r.fields[0].value), 1);
    EXPECT_EQ(r.fields[1].key, "deleted_cache");
    EXPECT_EQ(std::get<std::int64_t>(r.fields[1].value), 2);
    EXPECT_EQ(r.fields[2].key, "deleted_summaries");
    EXPECT_EQ(std::get<std::int64_t>(r.fields[2].value), 10);
  }
  EXPECT_TRUE(logged);

  // A retention setting of 60 days keeps a 31-day-old trace; 50 summaries or fewer are all kept.
  ASSERT_TRUE(pool_.execute("UPDATE observability_config SET value = '60' WHERE key = 'trace_retention_days'"));
  trace("old2", "datetime('now', '-31 days')");
  // Day 11 differs from the stored 10, so the gate opens again.
  ASSERT_TRUE(run_pass(pool_, &events_, 11).swept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE trace_id = 'old2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 50);
}

TEST_F(PulseTest, AFailingSweepStepStillWritesTheMarker) {
  // The cache step now fails with an SQL error, while the steps for traces and summaries still
  // have their tables.
  ASSERT_TRUE(pool_.execute("DROP TABLE web_search_cache"));
  log::Capture logs;
  ASSERT_TRUE(run_pass(pool_, &events_, 200).swept);
  // The day counts as done despite the failure, so later passes on that day do not repeat the
  // sweep.
  EXPECT_EQ(marker(), "200");
  EXPECT_TRUE(logs.contains("daily retention sweep complete"));
}

TEST_F(PulseTest, TheLoopPassesOncePerPeriodAfterAFirstFullPeriod) {
  auto& rt = platform::shared_runtime();
  add_document((files_ / "gone.txt").string());
  // Taken before the loop is spawned, so the time measured below cannot come out shorter than the
  // loop's first wait.
  const auto start = std::chrono::steady_clock::now();
  // Shared between this thread and the loop, and atomic because one writes it while the other
  // reads.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // use_future turns the end of the coroutine into a future, so this thread can wait for it while
  // the runtime drives the loop.
  auto loop = asio::co_spawn(rt.executor(), run(pool_, &events_, {.period = 300ms, .stop = stop}), asio::use_future);
  auto first = events_.wait_for("vault-pulse", 20s);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "no pass at the start";
  EXPECT_EQ(first->payload["removed"], 1);
  // Waiting for the third event ensures that the second is stored. It reports 0 because the first
  // pass already removed the ghost.
  ASSERT_TRUE(events_.wait_for("vault-pulse", 20s, 3));
  EXPECT_EQ(events_.payloads("vault-pulse").at(1)["removed"], 0);
  // The loop takes the day from the clock, so only the marker's presence can be checked.
  EXPECT_EQ(marker().has_value(), true) << "the first pass swept";
  stop->store(true);
  // The loop holds a pointer to events_, so it has to finish before the fixture is destroyed.
  EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace zembra::pulse_controller
