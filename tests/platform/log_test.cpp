/*
 * Checks how log records are filtered, formatted, written to daily files and captured in memory. A
 * filter maps targets to levels; init installs a single process-wide sink that lives as long as
 * its guard, and records pass through a bounded queue before they reach the file. Tests that read
 * a file therefore call flush first, and those that depend on dates supply a clock set by hand. A
 * capture collects records through its own filter and works without a sink.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_env.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zlog = zembra::log;
using zembra::platform::ManualClock;
using zembra::test::TempDir;
using zembra::test::TempHome;

namespace {

// Each line has to be a complete JSON document of its own: parse throws on a torn or empty line,
// which fails the test.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(zembra::test::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Builds the wall time from Unix seconds, so that the expected timestamps and file names are
// fixed.
ManualClock::SystemTime at(std::int64_t unix_seconds) {
  return ManualClock::SystemTime{std::chrono::seconds(unix_seconds)};
}

}  // namespace

TEST(LogFilter, ParsesDirectivesAndRejectsInvalid) {
  using L = zlog::Level;
  auto f = zlog::Filter::parse("info,ort=warn");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(L::Info, "db"));
  EXPECT_FALSE(f->allows(L::Debug, "db"));
  EXPECT_FALSE(f->allows(L::Info, "ort"));
  // A directive also covers what lies below its target after "::", so ort=warn silences info from
  // ort::session as well.
  EXPECT_FALSE(f->allows(L::Info, "ort::session"));
  EXPECT_TRUE(f->allows(L::Warn, "ort"));
  EXPECT_TRUE(f->allows(L::Info, "orchestrator"));

  // Spaces around the commas are tolerated. The last directive uses the full target, with the
  // prefix that written records carry, and still matches the short name llm::inference.
  auto g = zlog::Filter::parse("warn, db=debug ,db::pool=error,zembra_desktop::llm=trace");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->allows(L::Debug, "db"));
  EXPECT_FALSE(g->allows(L::Warn, "db::pool"));     // the longer prefix wins
  EXPECT_TRUE(g->allows(L::Trace, "llm::inference"));  // directive by full target
  EXPECT_FALSE(g->allows(L::Info, "vault"));
  // The most detailed level that a directive here lets through is trace, and min_level gives 0 for
  // it.
  EXPECT_EQ(g->min_level(), 0);

  // A filter without any directive, with an unknown level or with nothing on one side of the
  // equals sign is refused.
  for (const char* bad : {"", ",", "loud", "db=", "=info", "db=verbose"}) EXPECT_FALSE(zlog::Filter::parse(bad)) << bad;
  // "off" shuts out even errors.
  EXPECT_FALSE(zlog::Filter::parse("off")->allows(L::Error, "db"));
}

TEST(LogFilter, EnvironmentOverridesAndInvalidGivesDefault) {
  struct Case {
    std::optional<std::string> env;
    bool info_db, debug_db, info_ort, warn_ort;
  };
  // An unset variable and an unreadable one give the same row, the built-in default. A valid value
  // replaces that default entirely: with "debug" the stricter level for ort is gone too, so info
  // from ort passes.
  const Case cases[] = {
      {std::nullopt, true, false, false, true},
      {"not a filter!", true, false, false, true},
      {"debug", true, true, true, true},
      {"error", false, false, false, false},
  };
  for (const auto& c : cases) {
    zembra::test::ScopedEnv env("ZEMBRA_LOG", c.env);
    auto f = zlog::Filter::from_env();
    EXPECT_EQ(f.allows(zlog::Level::Info, "db"), c.info_db) << c.env.value_or("<unset>");
    EXPECT_EQ(f.allows(zlog::Level::Debug, "db"), c.debug_db) << c.env.value_or("<unset>");
    EXPECT_EQ(f.allows(zlog::Level::Info, "ort"), c.info_ort) << c.env.value_or("<unset>");
    EXPECT_EQ(f.allows(zlog::Level::Warn, "ort"), c.warn_ort) << c.env.value_or("<unset>");
  }
}

TEST(LogFile, WritesJsonLinesWithSpansAndFields) {
  TempDir dir;
  // The odd 250 microseconds show that the timestamp keeps six digits, as in "56.000250Z". The
  // clock is declared outside the block because the sink holds a pointer to it and must end first.
  ManualClock clock(at(1710419696) + std::chrono::microseconds(250));
  {
    auto guard = zlog::init({.dir = dir.path(), .filter = "info,ort=warn", .clock = &clock});
    ASSERT_TRUE(guard) << guard.error();
    zlog::info("db", "[DB] opened {}", "zembra.db");
    zlog::info("ort", "dropped by the default filter");
    zlog::warn("ort", "kept");
    zlog::debug("db", "dropped");
    {
      // Spans apply to records written while they are in scope, so both cover the one error record
      // and none of the earlier ones.
      zlog::Span outer("index_folder", {{"folder", "/docs"}});
      zlog::Span inner("file", {{"n", 3}});
      // The message carries a raw escape byte and a byte that is not valid UTF-8; the checks on
      // the raw file below expect neither to reach the disk.
      zlog::write(zlog::Level::Error, "vault", "bad \x1b[31mcolour\xFF", {{"code", 7}, {"ok", false}});
    }
    ASSERT_TRUE(zlog::flush());
  }
  const auto lines = read_lines(dir.path() / "zembra.log.2024-03-14");
  // Five calls were made; info from ort and debug from db fall below their levels, which leaves
  // three lines.
  ASSERT_EQ(lines.size(), 3u);
  // dump sorts the members by name, so this line pins the content only. Their order on disk is
  // checked on the raw text further down.
  EXPECT_EQ(lines[0].dump(),
            R"({"fields":{"message":"[DB] opened zembra.db"},"level":"INFO","target":"zembra_desktop::db","timestamp":"2024-03-14T12:34:56.000250Z"})");
  EXPECT_EQ(lines[1]["fields"]["message"], "kept");
  EXPECT_EQ(lines[1]["target"], "zembra_desktop::ort");
  const auto& e = lines[2];
  EXPECT_EQ(e["level"], "ERROR");
  EXPECT_EQ(e["fields"]["code"], 7);
  EXPECT_EQ(e["fields"]["ok"], false);
  // "span" is the innermost open span, while "spans" lists them all from the outermost inwards.
  EXPECT_EQ(e["span"]["name"], "file");
  EXPECT_EQ(e["span"]["n"], 3);
  ASSERT_EQ(e["spans"].size(), 2u);
  EXPECT_EQ(e["spans"][0]["name"], "index_folder");
  EXPECT_EQ(e["spans"][0]["folder"], "/docs");
  EXPECT_EQ(e["spans"][1]["name"], "file");

  // Member order on disk and no raw escape bytes (colour codes) or invalid UTF-8 in the file.
  const std::string raw = zembra::test::read_file(dir.path() / "zembra.log.2024-03-14");
  EXPECT_EQ(raw.find('\x1b'), std::string::npos);
  EXPECT_TRUE(zembra::utf8::is_valid(raw));
  const auto first = raw.substr(0, raw.find('\n'));
  EXPECT_LT(first.find("\"timestamp\""), first.find("\"level\""));
  EXPECT_LT(first.find("\"level\""), first.find("\"fields\""));
  EXPECT_LT(first.find("\"fields\""), first.find("\"target\""));
  // The search text has no closing quote, so it rules out both "span" and "spans" in a record
  // written outside any span.
  EXPECT_EQ(first.find("\"span"), std::string::npos);
}

TEST(LogFile, RotatesAtUtcMidnight) {
  TempDir dir;
  ManualClock clock(at(1710460799));  // 2024-03-14T23:59:59Z
  {
    auto guard = zlog::init({.dir = dir.path(), .clock = &clock});
    ASSERT_TRUE(guard);
    zlog::info("app", "last of the 14th");
    // Flushed before the clock moves, so the first record is on disk while the clock still shows
    // the 14th.
    ASSERT_TRUE(zlog::flush());
    // One second brings the clock to exactly 2024-03-15T00:00:00Z, and a record at midnight itself
    // belongs to the new day's file.
    clock.advance(std::chrono::seconds(1));
    zlog::info("app", "first of the 15th");
    ASSERT_TRUE(zlog::flush());
  }
  auto day1 = read_lines(dir.path() / "zembra.log.2024-03-14");
  auto day2 = read_lines(dir.path() / "zembra.log.2024-03-15");
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_EQ(day1[0]["fields"]["message"], "last of the 14th");
  EXPECT_EQ(day2[0]["fields"]["message"], "first of the 15th");
}

TEST(LogFile, DefaultsToLogsFolderAndRefusesSecondSink) {
  TempHome home;
  auto guard = zlog::init();
  ASSERT_TRUE(guard) << guard.error();
  // Only one sink can be installed at a time. The refusal must leave the first one working, as the
  // record logged after it shows.
  auto second = zlog::init();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to install global subscriber");
  zlog::info("app", "hello");
  ASSERT_TRUE(zlog::flush());
  const auto logs = home.path() / ".local/share/com.vovureva.app/logs";
  ASSERT_TRUE(std::filesystem::exists(logs));
  // Exactly one file exists, so the refused init left none behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);
}

TEST(LogFile, UnopenableFileIsAnError) {
  TempDir dir;
  // A plain file where the folder should be makes opening fail whatever permissions the test runs
  // with.
  zembra::test::write_file(dir / "not-a-folder", "x");
  auto guard = zlog::init({.dir = dir / "not-a-folder"});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "initializing rolling file appender failed");
  // And a failed install leaves room for a good one.
  EXPECT_TRUE(zlog::init({.dir = dir.path()}));
}

TEST(LogFile, FullQueueDropsAndNeverBlocks) {
  TempDir dir;
  // Four slots against four threads logging 5000 lines each make the queue overflow.
  auto guard = zlog::init({.dir = dir.path(), .queue_capacity = 4});
  ASSERT_TRUE(guard);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) zlog::info("load", "line {}", i);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(zlog::flush());
  const auto lines = read_lines(dir.path() / ("zembra.log." + zembra::util::utc_date(std::chrono::system_clock::now())));
  // Every record is either on disk or counted as dropped, 4 x 5000 = 20000 in all. The sum also
  // needs the count to start from zero here.
  EXPECT_EQ(lines.size() + zlog::dropped_count(), 20000u);
  EXPECT_GT(zlog::dropped_count(), 0u);
}

TEST(LogCapture, SeesRecordsBelowTheSinkFilterAndNeverCrashesWithoutSink) {
  // The capture's own filter decides what it keeps: debug and info pass, trace does not, which
  // leaves two records.
  zlog::Capture capture("debug");
  zlog::debug("vault", "[vault] walking {}", 3);
  zlog::trace("vault", "not captured");
  zlog::info("db", "to stderr without a sink");
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, zlog::Level::Debug);
  EXPECT_EQ(recs[0].target, "zembra_desktop::vault");
  EXPECT_EQ(recs[0].message, "[vault] walking 3");
  // A captured record also carries its finished JSON line, in the same shape as a line of the log
  // file.
  EXPECT_EQ(nlohmann::json::parse(recs[0].line)["fields"]["message"], "[vault] walking 3");
  EXPECT_TRUE(capture.contains("without a sink"));
}
