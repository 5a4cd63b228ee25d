// The crash relay against a loopback stand-in of the backend service.
#include "app/crash_relay.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::ScopedEnv;
using zembra::test::StubServer;
using zembra::test::TempDir;
using zembra::test::write_file;

namespace {

// Five files that between them cover the ways the relay can treat a folder entry: two sendable
// reports, one report with unreadable text, and two names it must leave alone. The relay changes
// the folder, so each run that expects the full set needs a fresh one.
struct Folder {
  TempDir dir;
  Folder() {
    write_file(dir / "crash-1.json", R"({"kind":"native_panic","message":"a"})");
    write_file(dir / "crash-2.json", R"({"kind":"native_panic","message":"b"})");
    write_file(dir / "crash-3.JSON", "upper-case extension");
    write_file(dir / "notes.txt", "other file");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so this file matches the report name
    // pattern but has no text that could be posted.
    write_file(dir / "crash-4.json", std::string("\xff\xfe not utf-8"));
  }
  bool has(const char* name) { return fs::exists(dir / name); }
};

// Builds options whose setting lookup gives the same answer for whatever key is asked; an empty
// optional stands for a setting that was never stored.
zembra::crash::RelayOptions options(const fs::path& dir, std::optional<std::string> setting) {
  zembra::crash::RelayOptions o;
  o.crash_dir = dir;
  // Captures the setting by value, since the function object outlives this call.
  o.read_setting = [setting](std::string_view) { return setting; };
  o.local_secret = std::string(64, 'f');
  // No waiting for the service, so a run against a closed port ends promptly.
  o.service_wait = std::chrono::milliseconds(0);
  return o;
}

// The service stand-in up, answering the relay of report "a" with `for_a` and of any other with `for_others`.
void answer_relays(StubServer& server, int for_a, int for_others) {
  // The relay looks for an answer here before it posts, so without this route no report would be
  // sent.
  server.on("GET", "/status", {.status = 200});
  server.on_call("POST", "/api/system/crash-relay", [for_a, for_others](const zembra::test::StubRequest& r) {
    zembra::test::StubReply reply;
    // The quotes are part of the search: "native_panic" also contains the letter a, but only the
    // first report holds it as a complete quoted string.
    reply.status = r.body.find("\"a\"") != std::string::npos ? for_a : for_others;
    return reply;
  });
}

}  // namespace

// Only the exact text "true" is used here to turn reporting on; an absent setting, "True" and "1"
// all count as off. Off means the reports are removed, not stored until someone turns it on.
TEST(CrashRelay, ReportingOffDeletesReportsUnsent) {
  for (std::optional<std::string> setting : {std::optional<std::string>{}, std::optional<std::string>{"True"},
                                             std::optional<std::string>{"1"}}) {
    // Server and folder are rebuilt for each setting, because the previous pass has already
    // deleted the reports.
    StubServer server;
    server.on("GET", "/status", {.status = 200});
    ScopedEnv env("BACKEND_URL", server.url());
    Folder f;
    zembra::crash::relay_crash_reports(options(f.dir.path(), setting));
    EXPECT_EQ(server.count("/api/system/crash-relay"), 0u);
    EXPECT_FALSE(f.has("crash-1.json"));
    EXPECT_FALSE(f.has("crash-4.json"));
    EXPECT_TRUE(f.has("crash-3.JSON"));
    EXPECT_TRUE(f.has("notes.txt"));
  }
}

TEST(CrashRelay, AcceptedReportsAreDeletedRefusedOnesKept) {
  StubServer server;
  answer_relays(server, 202, 500);
  ScopedEnv env("BACKEND_URL", server.url());
  Folder f;
  zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  auto posts = server.requests();
  size_t relayed = 0;
  for (const auto& r : posts) {
    // The recorded requests also include the status probe, which must not be counted as a relayed
    // report.
    if (r.path != "/api/system/crash-relay") continue;
    ++relayed;
    EXPECT_EQ(r.header("x-zembra-local"), std::string(64, 'f'));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(relayed, 2u);  // the two UTF-8 reports; the others are not sent
  EXPECT_FALSE(f.has("crash-1.json"));  // accepted
  EXPECT_TRUE(f.has("crash-2.json"));   // refused: kept for the next start
  EXPECT_FALSE(f.has("crash-4.json"));  // not UTF-8: never sendable
  EXPECT_TRUE(f.has("crash-3.JSON"));
}

TEST(CrashRelay, ServiceDownKeepsEveryReport) {
  ScopedEnv env("BACKEND_URL", "http://127.0.0.1:1");
  Folder f;
  zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  EXPECT_TRUE(f.has("crash-1.json"));
  EXPECT_TRUE(f.has("crash-2.json"));
}

// Reports that cannot be delivered stay bounded: at most kMaxKeptReports, none older than kMaxReportAge
// (by the file's modification time), the oldest dropped first.
TEST(CrashRelay, KeptReportsStayBoundedInNumberAndAge) {
  using namespace std::chrono;
  // A fixed moment, given both to the file times and to the relay's clock, keeps the ages exact
  // whatever the real date is.
  const auto now = system_clock::time_point{seconds(1'700'000'000)};
  auto write_report = [](const fs::path& p, system_clock::time_point at) {
    write_file(p, R"({"kind":"native_panic","message":"m"})");
    // File times may use a different epoch from the system clock, so the time point is converted
    // before it is set.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(at));
  };
  // The bounds must hold both when nothing can be posted and when every post fails, so the same
  // folder is built for each case.
  for (const int answer : {0, 503}) {  // the service down, then answering every relay with 503
    SCOPED_TRACE(answer);
    StubServer server;
    server.on("GET", "/status", {.status = 200});
    server.on("POST", "/api/system/crash-relay", {.status = answer});
    // For answer 0 the relay is pointed at a closed port, so the stub's routes are never reached
    // in that pass.
    ScopedEnv env("BACKEND_URL", answer == 0 ? std::string(zembra::test::kClosedLoopbackUrl) : server.url());
    TempDir dir;
    std::vector<std::string> recent;  // 55 reports within the age bound, newest first
    // Ages run from 0 to 54 hours, so only the bound on number can remove these. Names run from
    // crash-100 to crash-154 with the lowest number newest; picking survivors by highest number
    // instead of modification time would keep the wrong ones.
    for (int h = 0; h < 55; ++h) {
      recent.push_back("crash-" + std::to_string(100 + h) + ".json");
      write_report(dir / recent.back(), now - hours(h));
    }
    std::vector<std::string> stale = {"crash-1.json", "crash-2.json", "crash-3.json"};  // 31 to 33 days old
    // Index 0 gives 31 days and index 2 gives 33, each past the age bound on its own.
    for (size_t i = 0; i < stale.size(); ++i) write_report(dir / stale[i], now - days(31 + i));
    // A side file belonging to a stale report; it has to disappear together with that report
    // rather than stay behind as an orphan.
    write_file(dir / "crash-1.json.refused", "1");
    write_report(dir / "crash-4.JSON", now - days(40));  // not a report: left alone
    write_file(dir / "notes.txt", "other file");

    zembra::platform::ManualClock clock(now);
    auto o = options(dir.path(), "true");
    o.clock = &clock;
    zembra::crash::relay_crash_reports(o);

    for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
    EXPECT_FALSE(fs::exists(dir / "crash-1.json.refused"));
    // The index equals the age in hours, so the survivors must be exactly the first
    // kMaxKeptReports entries.
    for (size_t i = 0; i < recent.size(); ++i)
      EXPECT_EQ(fs::exists(dir / recent[i]), i < zembra::crash::kMaxKeptReports) << "report " << i << " hours old";
    EXPECT_TRUE(fs::exists(dir / "crash-4.JSON"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    // With 503 answers there is one post per kept report: the surplus is never sent, and one
    // failure does not stop the posts that follow.
    EXPECT_EQ(server.count("/api/system/crash-relay"), answer == 0 ? 0u : zembra::crash::kMaxKeptReports);
  }
}

// Report "a" is answered 400 and report "b" 503, so one run shows that only the first kind of
// answer counts towards dropping. Each relay call stands for one program start, and the folder is
// what carries over between them.
TEST(CrashRelay, ARefusedReportIsDroppedAfterABoundedNumberOfStartsOtherFailuresAreNot) {
  StubServer server;
  answer_relays(server, 400, 503);
  ScopedEnv env("BACKEND_URL", server.url());
  Folder f;
  zembra::log::Capture capture("trace");
  // Counts over everything captured so far, so a second drop message at any later start would
  // raise the number to 2.
  auto drops = [&] {
    size_t n = 0;
    for (const auto& r : capture.records())
      if (r.message.find("Dropping crash report crash-1.json") != std::string::npos) ++n;
    return n;
  };
  // Covers the starts before the last permitted refusal, during which the report must survive; the
  // call after the loop is number kMaxRefusedRelays.
  for (int start = 1; start < zembra::crash::kMaxRefusedRelays; ++start) {
    zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
    EXPECT_TRUE(f.has("crash-1.json")) << "start " << start;
    EXPECT_EQ(drops(), 0u);
  }
  zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  EXPECT_FALSE(f.has("crash-1.json"));  // refused at every start: dropped
  EXPECT_FALSE(f.has("crash-1.json.refused"));
  EXPECT_EQ(drops(), 1u);
  EXPECT_EQ(server.count("/api/system/crash-relay"),
            static_cast<size_t>(2 * zembra::crash::kMaxRefusedRelays));  // both reports, each start

  // A service that fails (5xx) or is down never costs a report; later starts send it again.
  for (int start = 0; start < 2; ++start) zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  EXPECT_TRUE(f.has("crash-2.json"));
  EXPECT_EQ(drops(), 1u) << "logged once";
  // Only crash-2.json is left by now, so the two extra starts add one post each.
  EXPECT_EQ(server.count("/api/system/crash-relay"), static_cast<size_t>(2 * zembra::crash::kMaxRefusedRelays + 2));
}

// Runs the relay against the Node.js service itself, so that both sides are checked to agree on
// the secret, the request and the status codes, which the stub can only assume.
TEST(CrashRelay, TheRealBackendServiceKeepsAReportAndRefusesABrokenOne) {
  if (::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not installed";
  TempDir data;
  const int port = zembra::test::free_loopback_ports(1).front();
  // Given to the service through its environment and to the relay through its options; the two
  // must be the same value.
  const std::string secret(64, 'c');
  zembra::platform::process::Launch launch;
  launch.program = "node";
  launch.args = {(zembra::test::source_dir() / "backend" / "index.js").string()};
  launch.env = {{"ZEMBRA_BACKEND_PORT", std::to_string(port)},
                {"ZEMBRA_LOCAL_SECRET", secret},
                {"ZEMBRA_BACKEND_DATA_DIR", data.path().string()},
                {"LLAMA_SERVER_URL", zembra::test::kClosedLoopbackUrl}};
  auto service = zembra::platform::process::Child::spawn(launch);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  ScopedEnv env("BACKEND_URL", "http://127.0.0.1:" + std::to_string(port));
  TempDir crashes;
  const std::string report =
      R"({"kind":"native_panic","message":"boom","location":"src/x.cpp:1:2","thread":"unnamed","version":"0.1.8","os":"linux","at":"epoch:1"})";
  write_file(crashes / "crash-1.json", report);
  // Valid UTF-8 but broken JSON: the relay sends it and leaves the refusal to the service, unlike
  // bytes that are not UTF-8, which are never posted.
  write_file(crashes / "crash-2.json", "{not json");
  auto o = options(crashes.path(), "true");
  o.local_secret = secret;
  // Generous because the child process has only just been spawned; polling every 50 ms ends the
  // wait soon after it answers.
  o.service_wait = std::chrono::seconds(60);  // the relay waits for the service's /status, as at a start
  o.poll_every = std::chrono::milliseconds(50);
  zembra::log::Capture capture("trace");
  // The first pass settles the good report; the broken one needs every pass to reach the refusal
  // limit.
  for (int start = 0; start < zembra::crash::kMaxRefusedRelays; ++start) zembra::crash::relay_crash_reports(o);
  (*service)->stop(std::chrono::seconds(5));

  EXPECT_FALSE(fs::exists(crashes / "crash-1.json"));  // accepted at the first start
  EXPECT_FALSE(fs::exists(crashes / "crash-2.json"));  // refused with 400 each time, then dropped
  EXPECT_TRUE(capture.contains("Dropping crash report crash-2.json"));
  // The service kept the report's text unchanged in its outbox.
  std::vector<std::string> kept;
  // With an error code, a missing outbox directory gives an empty listing instead of an exception,
  // and the size check below then reports it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "relay/crash", ec)) kept.push_back(zembra::test::read_file(e.path()));
  // Must stop the test on a mismatch, since the next line reads the first element.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], report);
}
