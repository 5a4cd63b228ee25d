/*
 * Provokes crashes in forked children and checks, from the surviving parent, how the child ended
 * and what it left on disk. The child installs the hook and then dies in the way it is told. The
 * parent waits for that, reads the crash folder under the temporary home both share, and compares
 * the JSON, the file name and the times with what it expects. Other cases set their own handlers
 * before the hook and expect them still to run. The last test writes reports directly, without a
 * crash, inside the test process.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/crash.h"
#include "support/test_env.h"
#include "util/fatal.h"
#include "util/time.h"

namespace fs = std::filesystem;
using zembra::test::TempHome;

namespace {

// Both forms are kept: the raw text can be compared byte for byte with the dump of the parsed
// JSON, and ordered_json preserves the order of the members for that.
struct Report {
  fs::path file;
  std::string raw;
  nlohmann::ordered_json json;
};

// A missing folder gives an empty list, so a crash that wrote nothing shows up as a wrong count
// and not as an exception. Directory order is unspecified, so callers index the result only after
// asserting that it holds one report.
std::vector<Report> reports(const fs::path& dir) {
  std::vector<Report> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    Report r{e.path(), zembra::test::read_file(e.path()), {}};
    // With false as the last argument, malformed text yields a discarded value instead of
    // throwing; the is_object() check then catches it.
    r.json = nlohmann::ordered_json::parse(r.raw, nullptr, false);
    out.push_back(std::move(r));
  }
  return out;
}

// The crash each case provokes, run in a forked child (a death test).
void throw_on_thread(const char* name, std::function<void()> thrower) {
  // An exception that leaves a thread's function calls std::terminate; it does not travel to the
  // joining thread. So the hook sees the crash on this thread, under the name set here.
  std::thread t([&] {
    if (name != nullptr) pthread_setname_np(pthread_self(), name);
    thrower();
  });
  t.join();
}

// An unknown name, or a crash that fails to kill the process, falls through to exit code 99, which
// none of the expected endings accept.
[[noreturn]] void crash_with(const std::string& how) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // no core files from the deliberate crashes
  // Installed here, after whatever handlers the caller has set, so those are the previous ones
  // when the crash comes.
  zembra::crash::install_panic_hook("0.1.8");
  if (how == "exception on a named thread")
    throw_on_thread("indexer", [] { throw std::runtime_error("disk on fire"); });
  if (how == "exception on an unnamed thread") throw_on_thread(nullptr, [] { throw std::logic_error("oops"); });
  if (how == "string payload") throw_on_thread("w", [] { throw std::string("owned text"); });
  if (how == "non-text payload") throw_on_thread("w", [] { throw 42; });
  if (how == "terminate") std::terminate();
  if (how == "SIGSEGV") {
    // volatile keeps the compiler from dropping the store or reasoning from the null pointer. The
    // address 0 is what the report must show as 0x0.
    volatile int* p = nullptr;
    *p = 1;
  }
  if (how == "SIGFPE") {
    // Volatile operands stop the division from being folded at compile time, so it happens at run
    // time.
    volatile int zero = 0, seven = 7;
    volatile int x = seven / zero;
    (void)x;
  }
  if (how == "SIGILL") __builtin_trap();
  if (how == "SIGBUS") ::raise(SIGBUS);
  if (how == "SIGABRT") std::abort();
  if (how == "fatal") zembra::util::fatal("state() called before manage() for Foo");
  _exit(99);
}

}  // namespace

TEST(CrashDeathTest, EachWayOfCrashingLeavesOneReportThenThePreviousHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's temporary home
  struct Case {
    std::string how;
    int signal;                 // how the child ends: the previous (default) handler's doing
    const char* stderr_regex;   // what the previous handler printed
    std::string message;        // regex
    std::string thread;
    std::string location;       // regex
  };
  // Throws and terminate carry no source position, signals give a program counter, and fatal()
  // gives a place in this file. A new Linux thread inherits its creator's name, so "unnamed" also
  // checks that the inherited name is not reported.
  const Case cases[] = {
      {"exception on a named thread", SIGABRT, "terminate called after throwing.*runtime_error.*disk on fire",
       "disk on fire", "indexer", "<unknown>:0:0"},
      {"exception on an unnamed thread", SIGABRT, "terminate called", "oops", "unnamed", "<unknown>:0:0"},
      {"string payload", SIGABRT, "terminate called", "owned text", "w", "<unknown>:0:0"},
      {"non-text payload", SIGABRT, "terminate called", "unknown panic payload", "w", "<unknown>:0:0"},
      {"terminate", SIGABRT, "terminate called without an active exception",
       "terminate called without an active exception", "main", "<unknown>:0:0"},
      {"SIGSEGV", SIGSEGV, "", "fatal signal SIGSEGV at address 0x0", "main", "<pc 0x[0-9a-f]+>:0:0"},
      {"SIGFPE", SIGFPE, "", "fatal signal SIGFPE at address 0x[0-9a-f]+", "main", "<pc 0x[0-9a-f]+>:0:0"},
      {"SIGILL", SIGILL, "", "fatal signal SIGILL at address 0x[0-9a-f]+", "main", "<pc 0x[0-9a-f]+>:0:0"},
      {"SIGBUS", SIGBUS, "", "fatal signal SIGBUS.*", "main", "<pc 0x[0-9a-f]+>:0:0"},
      {"SIGABRT", SIGABRT, "", "fatal signal SIGABRT", "main", "<pc 0x[0-9a-f]+>:0:0"},
      {"fatal", SIGABRT, "fatal: state\\(\\) called before manage\\(\\) for Foo",
       "state\\(\\) called before manage\\(\\) for Foo", "main", ".*crash_test\\.cpp:[0-9]+:[0-9]+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers take these faults over (and report them their own way) before any handler runs.
    if (c.signal == SIGSEGV || c.signal == SIGFPE || c.signal == SIGBUS || c.signal == SIGILL) continue;
#endif
    // A new home for each case keeps the count of one below from including earlier reports.
    TempHome home;
    const auto before = std::chrono::system_clock::now();
    EXPECT_EXIT(crash_with(c.how), testing::KilledBySignal(c.signal), c.stderr_regex);
    const auto after = std::chrono::system_clock::now();

    const auto dir = home.path() / ".local/share/com.vovureva.app/crashes";
    const auto found = reports(dir);
    ASSERT_EQ(found.size(), 1u);  // exactly one report, also when abort() follows a written one
    const Report& r = found[0];
    const auto& j = r.json;
    ASSERT_TRUE(j.is_object()) << r.raw;
    EXPECT_EQ(j.dump(), r.raw);  // compact, members in order, nothing else in the file
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string()) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "location", "thread", "version", "os", "at"}));
    EXPECT_EQ(j["kind"], zembra::crash::kReportKind);
    // regex_match must cover the whole string, unlike the stderr pattern above, which may match
    // any part. So "fatal: " in front of the message would fail here.
    EXPECT_TRUE(std::regex_match(j["message"].get<std::string>(), std::regex(c.message))) << j["message"];
    EXPECT_TRUE(std::regex_match(j["location"].get<std::string>(), std::regex(c.location))) << j["location"];
    EXPECT_EQ(j["thread"], c.thread);
    EXPECT_EQ(j["version"], "0.1.8");
    EXPECT_EQ(j["os"], "linux");
    // Skips the six characters of "epoch:", so "epoch:1700000000" gives 1700000000. The bounds are
    // inclusive because the crash may fall in the same second as either reading.
    const auto secs = std::stoll(j["at"].get<std::string>().substr(6));
    EXPECT_TRUE(j["at"].get<std::string>().starts_with("epoch:"));
    EXPECT_GE(secs, zembra::util::unix_seconds(before));
    EXPECT_LE(secs, zembra::util::unix_seconds(after));
    std::smatch m;
    // The match results point into this string, so it has to be a named variable that outlives
    // them.
    const std::string name = r.file.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex("crash-([1-9][0-9]*)\\.json"))) << name;
    // Nanoseconds since 1970 take 19 digits at present, for example 1700000000123456789, which
    // still fits a long long.
    const auto ns = std::stoll(m[1]);
    EXPECT_GE(ns, zembra::util::unix_nanos(before));
    EXPECT_LE(ns, zembra::util::unix_nanos(after));
  }
}

namespace {
// Uses only write and _exit, which are allowed inside a signal handler. Code 42 tells this ending
// apart from a death by the signal itself.
void previous_segv_handler(int) {
  const char msg[] = "previous handler ran\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(42);
}
// A terminate handler must not return; _exit ends the process with a code of its own.
void previous_terminate() {
  const char msg[] = "previous terminate ran\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(43);
}
}  // namespace

// The statements inside EXPECT_EXIT run only in the child, so the replaced handlers do not leak
// into the test process.
TEST(CrashDeathTest, HandlersInstalledBeforeKeepWorking) {
  GTEST_FLAG_SET(death_test_style, "fast");
#if !defined(__SANITIZE_ADDRESS__)
  {
    TempHome home;
    EXPECT_EXIT(
        {
          ::signal(SIGSEGV, previous_segv_handler);
          crash_with("SIGSEGV");
        },
        testing::ExitedWithCode(42), "previous handler ran");
    EXPECT_EQ(reports(home.path() / ".local/share/com.vovureva.app/crashes").size(), 1u);
  }
#endif
  {
    TempHome home;
    EXPECT_EXIT(
        {
          std::set_terminate(previous_terminate);
          crash_with("exception on a named thread");
        },
        testing::ExitedWithCode(43), "previous terminate ran");
    auto found = reports(home.path() / ".local/share/com.vovureva.app/crashes");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].json["message"], "disk on fire");
  }
}

// The first write must come before any installation in this process; the death tests install the
// hook only in their children.
TEST(Crash, ReportsNothingBeforeInstallationAndSurvivesAMissingFolder) {
  TempHome home;
  zembra::crash::write_panic_report("not installed", "a.cpp:1:1");
  EXPECT_FALSE(fs::exists(zembra::crash::crash_dir()));
  EXPECT_EQ(zembra::crash::crash_dir(), home.path() / ".local/share/com.vovureva.app/crashes");

  zembra::crash::install_panic_hook("0.1.8");
  ASSERT_TRUE(fs::is_directory(zembra::crash::crash_dir()));
  // Text that needs escaping and ill-formed UTF-8 still give valid JSON.
  zembra::crash::write_panic_report("quote \" back \\ nl \n tab \t bell \x07 bad \xFF caf\xC3\xA9", "f.cpp:2:3");
  auto found = reports(zembra::crash::crash_dir());
  ASSERT_EQ(found.size(), 1u);
  // The lone byte FF becomes U+FFFD (EF BF BD), while the valid pair C3 A9 and the control
  // characters come back unchanged.
  EXPECT_EQ(found[0].json["message"], "quote \" back \\ nl \n tab \t bell \x07 bad \xEF\xBF\xBD caf\xC3\xA9");
  EXPECT_EQ(found[0].json["location"], "f.cpp:2:3");
  fs::remove_all(zembra::crash::crash_dir());
  zembra::crash::write_panic_report("folder gone", "f.cpp:2:3");  // silently nothing
  EXPECT_FALSE(fs::exists(zembra::crash::crash_dir()));
}
