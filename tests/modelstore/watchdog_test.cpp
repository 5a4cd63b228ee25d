// The model-server watchdog driven cycle by cycle with a manual clock, against scripted stand-ins for
// the model server and llama-server, with a recording sidecar facility; and once with the real
// facility spawning our real model server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "llm/watchdog.h"
#include "support/model_server_fixture.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/stub_server.h"
#include "support/test_env.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace wd = zembra::llm::watchdog;
namespace mm = zembra::llm::model_manager;

namespace zembra::test {
namespace {

// Stand-ins for both servers; each "answers" or not by its scripted status.
struct Servers {
  // Members initialise in declaration order, so both stubs must stand above the ScopedEnv members,
  // whose values come from url().
  StubServer ollama, llama;
  ScopedEnv ollama_env{"OLLAMA_HOST", ollama.url()};
  ScopedEnv llama_env{"LLAMA_SERVER_URL", llama.url()};
  // Can be called again between cycles to bring a server up or down. A down server still takes the
  // request and answers 503, so the watchdog has to judge by the status and not by the connection.
  void set(bool ollama_up, bool llama_up) {
    ollama.on("GET", "/api/tags", {.status = ollama_up ? 200 : 503, .body = R"({"models":[]})"});
    llama.on("GET", "/health", {.status = llama_up ? 200 : 503, .body = "{}"});
  }
};

// Gathers what the watchdog does through its dependencies, so a test can compare whole sequences
// after a number of cycles. The callbacks from deps() hold this object's address, so a Harness
// must stay in place and outlive its Watchdog.
struct Harness {
  platform::RecordingEventSink events;
  platform::ManualClock clock;
  bool window = true;
  bool resolvable = true;
  std::vector<std::string> checks;   // labels of the model checks started
  std::vector<std::vector<std::string>> spawns;
  int stale_clears = 0;
  mm::ModelPullLock lock;

  wd::WatchdogDeps deps() {
    wd::WatchdogDeps d;
    d.app.main_window = [this]() -> platform::EventSink* { return window ? &events : nullptr; };
    d.app.clock = &clock;
    d.pull_flag = lock.flag();
    // The text of this failure matters: it reappears at the end of both the log line and the
    // governor-alert message in the missing-sidecar test.
    d.sidecar.resolve = [this](std::string_view name) -> Result<std::filesystem::path> {
      EXPECT_EQ(name, "ollama");
      if (!resolvable) return fail("no such file: bin/zembra-model-server");
      return std::filesystem::path("/opt/bin/zembra-model-server");
    };
    // Reports success but starts nothing, so whether the model server answers afterwards depends
    // on Servers::set alone.
    d.sidecar.spawn = [this](const std::filesystem::path&, const std::vector<std::string>& args) -> Result<void> {
      spawns.push_back(args);
      return {};
    };
    d.clear_stale_server = [this] { ++stale_clears; };
    // Records the label in place of running a check, so nothing is pulled and each start can be
    // counted.
    d.start_model_check = [this](std::string_view label) { checks.emplace_back(label); };
    return d;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
};

using Sleeps = std::vector<platform::Clock::Duration>;

// The watchdog's log lines, as "LEVEL message".
std::vector<std::string> watchdog_log(const log::Capture& capture) {
  // Indexed by the numeric log level, so the order must follow the enum, from TRACE at 0 to ERROR
  // at 4.
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> out;
  // Keeps one log target only; lines from other parts would otherwise upset the exact comparisons
  // in the tests.
  for (const auto& r : capture.records())
    if (r.target == "zembra_desktop::llm::watchdog")
      out.push_back(std::string(names[static_cast<int>(r.level)]) + " " + r.message);
  return out;
}

// Binds to port 0 so that the system picks an unused port, reads the number back with getsockname,
// and closes the socket so that a server can bind the port, or a connection to it is refused.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Watchdog, HealthyServerAtStartIsKeptAndRecoveryStartsWhileLlamaIsDown) {
  Servers s;
  s.set(true, false);
  Harness h;
  log::Capture capture;
  wd::Watchdog w(h.deps());
  w.start_up();
  EXPECT_EQ(h.stale_clears, 1);  // only a server of ours is cleared, and this one is not
  EXPECT_EQ(watchdog_log(capture),
            std::vector<std::string>{"INFO [WATCHDOG] Existing Ollama healthy — preserving warm model (skip kill)."});
  // The 2 s pause belongs to the path where no healthy server is found, so a start with a warm
  // server loses no time.
  EXPECT_TRUE(h.clock.sleeps().empty());
  w.cycle();
  // With llama-server down and no pull running, recovery takes precedence over the first-boot
  // check, even in the very first cycle.
  EXPECT_EQ(h.checks, std::vector<std::string>{"recovery"});
  EXPECT_EQ(h.events.payloads("system-status"), std::vector<json>{"STABILIZING"});
  EXPECT_TRUE(h.spawns.empty());
  EXPECT_EQ(h.clock.sleeps(), Sleeps{30s});
  // Both probes run every cycle, model server first.
  EXPECT_EQ(s.ollama.count("/api/tags"), 2u);
  // start_up probes the model server alone, which accounts for two requests there against one
  // here.
  EXPECT_EQ(s.llama.count("/health"), 1u);
}

TEST(Watchdog, BothServersUpStartTheFirstBootCheckOnce) {
  Servers s;
  s.set(true, true);
  Harness h;
  wd::Watchdog w(h.deps());
  w.start_up();
  for (int i = 0; i < 3; ++i) w.cycle();
  EXPECT_EQ(h.checks, std::vector<std::string>{"first-boot"});
  EXPECT_EQ(h.events.payloads("system-status"), (std::vector<json>{"READY", "READY", "READY"}));
}

// Walks through the whole failure path: cycles 1 to 3 each spawn once, the third after an extra 5
// s, then comes one pair of failure events, and the remaining cycles spawn nothing.
TEST(Watchdog, ServerThatNeverAnswersGetsThreeSpawnsThenOneGiveUp) {
  Servers s;
  s.set(false, false);
  Harness h;
  log::Capture capture;
  wd::Watchdog w(h.deps());
  w.start_up();
  EXPECT_EQ(h.stale_clears, 1);
  EXPECT_EQ(h.clock.sleeps(), Sleeps{2s});
  for (int i = 0; i < 6; ++i) w.cycle();

  EXPECT_EQ(h.spawns, (std::vector<std::vector<std::string>>(3, {"serve"})));
  // Read as 2 s from start_up, 30 s at the end of cycle 1, 30 s at the end of cycle 2, then 5 s
  // before the third spawn and 30 s at the end of cycles 3 to 6.
  EXPECT_EQ(h.clock.sleeps(), (Sleeps{2s, 30s, 30s, 5s, 30s, 30s, 30s, 30s}));
  // The two failure events fall between the third and fourth status, and the later statuses bring
  // no repeat of them.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"system-status", "system-status", "system-status", "system-error",
                                                 "governor-alert", "system-status", "system-status",
                                                 "system-status"}));
  EXPECT_EQ(h.events.payloads("system-error"),
            std::vector<json>{json({{"kind", "OLLAMA_BOOT_FAIL"}, {"reason", "spawn failed after 3 attempts"}, {"attempts", 3}})});
  EXPECT_EQ(h.events.payloads("governor-alert"),
            std::vector<json>{json({{"kind", "MODEL_UNAVAILABLE"},
                                    {"message", "Ollama failed to start after 3 attempts. Ensure Ollama is installed "
                                                "or the bundled binary is intact."}})});
  EXPECT_TRUE(w.failure_reported());
  EXPECT_TRUE(h.checks.empty());
  EXPECT_EQ(watchdog_log(capture), (std::vector<std::string>{
                                       "INFO [WATCHDOG] No healthy Ollama found — clearing any stale process…",
                                       "INFO [WATCHDOG] Spawning ollama sidecar (attempt 1)…",
                                       "INFO [WATCHDOG] Spawning ollama sidecar (attempt 2)…",
                                       "WARN [WATCHDOG] ollama: 3rd spawn attempt — waiting 5 s back-off",
                                       "INFO [WATCHDOG] Spawning ollama sidecar (attempt 3)…",
                                       "ERROR [WATCHDOG] Ollama failed to start after 3 attempts — giving up",
                                   }));

  // The server comes up after the give-up (started by hand): recovery, counters reset.
  s.set(true, true);
  // One successful probe clears both the failure mark and the attempt count, so a later outage
  // starts counting from zero.
  w.cycle();
  EXPECT_FALSE(w.failure_reported());
  EXPECT_EQ(w.spawn_attempts(), 0);
  // Both servers are up here, which on a fresh watchdog would give first-boot; the earlier failed
  // attempts make it a recovery.
  EXPECT_EQ(h.checks, std::vector<std::string>{"recovery"});
  w.cycle();
  EXPECT_EQ(h.checks, std::vector<std::string>{"recovery"});  // first boot counts as started
}

TEST(Watchdog, ServerThatComesUpAfterASpawnGetsARecoveryCheck) {
  Servers s;
  s.set(false, true);
  Harness h;
  wd::Watchdog w(h.deps());
  w.start_up();
  w.cycle();
  EXPECT_EQ(h.spawns.size(), 1u);
  EXPECT_EQ(h.events.payloads("system-status"), std::vector<json>{"READY"});  // follows llama-server alone
  s.set(true, true);
  w.cycle();
  // The attempt count of 1 turns the first healthy cycle into a recovery, although llama-server is
  // up and no check has run yet.
  EXPECT_EQ(h.checks, std::vector<std::string>{"recovery"});
  EXPECT_EQ(w.spawn_attempts(), 0);
}

TEST(Watchdog, MissingSidecarIsReportedOnceWithoutCountingAnAttempt) {
  Servers s;
  s.set(false, false);
  Harness h;
  h.resolvable = false;
  wd::Watchdog w(h.deps());
  w.start_up();
  log::Capture capture;
  for (int i = 0; i < 3; ++i) w.cycle();
  // Three cycles leave one pair of lines: once the binary is found missing, later cycles neither
  // log another attempt nor repeat the error.
  EXPECT_EQ(watchdog_log(capture),
            (std::vector<std::string>{
                "INFO [WATCHDOG] Spawning ollama sidecar (attempt 1)…",
                "ERROR [WATCHDOG] ollama sidecar not found in bundle: no such file: bin/zembra-model-server"}));
  EXPECT_TRUE(h.spawns.empty());
  EXPECT_EQ(w.spawn_attempts(), 0);
  // The system-error event goes with spawns that were tried in vain; a missing binary raises
  // governor-alert alone.
  EXPECT_EQ(h.events.count("system-error"), 0u);
  EXPECT_EQ(h.events.payloads("governor-alert"),
            std::vector<json>{json({{"kind", "MODEL_UNAVAILABLE"},
                                    {"message", "Ollama sidecar binary missing from installation: no such file: "
                                                "bin/zembra-model-server"}})});
}

TEST(Watchdog, RunningPullHoldsBackRecoveryButNotTheFirstBootCheck) {
  Servers s;
  s.set(true, false);
  Harness h;
  h.lock.flag()->store(true);
  wd::Watchdog w(h.deps());
  w.start_up();
  w.cycle();
  w.cycle();
  // With recovery held back, the first cycle falls through to the first-boot check; the second
  // finds that one done and starts nothing.
  EXPECT_EQ(h.checks, std::vector<std::string>{"first-boot"});
  h.lock.flag()->store(false);
  w.cycle();
  EXPECT_EQ(h.checks, (std::vector<std::string>{"first-boot", "recovery"}));
  w.cycle();  // a recovery check starts in every cycle its condition holds
  EXPECT_EQ(h.checks, (std::vector<std::string>{"first-boot", "recovery", "recovery"}));
  EXPECT_FALSE(h.lock.flag()->load());  // only read, never taken
}

TEST(Watchdog, NoWindowMeansNoEventsButTheSameWork) {
  Servers s;
  s.set(false, false);
  Harness h;
  h.window = false;
  wd::Watchdog w(h.deps());
  w.start_up();
  for (int i = 0; i < 5; ++i) w.cycle();
  EXPECT_TRUE(h.events.events().empty());
  EXPECT_EQ(h.spawns.size(), 3u);
  EXPECT_TRUE(w.failure_reported());
}

TEST(Watchdog, SpawnFailuresCountAsAttempts) {
  Servers s;
  s.set(false, false);
  Harness h;
  auto deps = h.deps();
  int tries = 0;
  deps.sidecar.spawn = [&](const std::filesystem::path&, const std::vector<std::string>&) -> Result<void> {
    ++tries;
    return fail("exec format error");
  };
  wd::Watchdog w(std::move(deps));
  w.start_up();
  log::Capture capture;
  for (int i = 0; i < 4; ++i) w.cycle();
  EXPECT_EQ(tries, 3);
  auto lines = watchdog_log(capture);
  // Guards the index below: lines[0] announces attempt 1 and lines[1] tells of its failure.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR [WATCHDOG] ollama spawn failed (attempt 1): exec format error");
  EXPECT_EQ(h.events.count("system-error"), 1u);
}

// The return value tells the reader of the output whether more can follow: true after a line or a
// read error, false once the process has ended.
TEST(WatchdogOutput, ForwardsLinesAndTheWayTheProcessEnded) {
  using Kind = wd::OutputEvent::Kind;
  struct Case {
    wd::OutputEvent event;
    bool goes_on;
    std::vector<std::string> log;
  };
  // A byte that is not valid UTF-8, here 0xFF, is replaced by the three bytes of U+FFFD, and
  // leading blanks are kept. A read error logs nothing, and an exit without a code is written as
  // None.
  const Case cases[] = {
      {{Kind::Line, "listening on 127.0.0.1:11434", {}}, true, {"DEBUG [OLLAMA] listening on 127.0.0.1:11434"}},
      {{Kind::Line, "  bad \xff byte ", {}}, true, {"DEBUG [OLLAMA]   bad \xEF\xBF\xBD byte "}},
      {{Kind::Error, "read failed", {}}, true, {}},
      {{Kind::Terminated, "", 1}, false, {"INFO [OLLAMA] process exited (code Some(1))"}},
      {{Kind::Terminated, "", std::nullopt}, false, {"INFO [OLLAMA] process exited (code None)"}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(wd::forward_ollama_output(c.event), c.goes_on) << c.event.bytes;
    EXPECT_EQ(watchdog_log(capture), c.log) << c.event.bytes;
  }
}

// The real facility starts our real model server; the next cycle sees it and the recovery check pulls
// the required models from the stand-in registry and hands over to the llama-server check. The next
// start finds the recorded server of ours and clears it, but never a process that is not ours.
TEST(WatchdogWithRealServer, SpawnsOurServerPullsTheModelsAndClearsItsOwnStaleServerOnly) {
  TempHome home;
  TempDir store;
  StandInRegistry registry;
  auto weights = StandInRegistry::layer(tiny_gguf(), "application/vnd.ollama.image.model");
  registry.publish("qwen2.5", "3b", {weights});
  registry.publish("nomic-embed-text", "latest", {weights});
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port());
  ScopedEnv host("OLLAMA_HOST", base);
  // No server is expected on this port, so the llama-server probe fails and both cycles report
  // STABILIZING.
  ScopedEnv llama("LLAMA_SERVER_URL", "http://127.0.0.1:9");
  ScopedEnv models("ZEMBRA_MODEL_STORE", store.path().string());
  ScopedEnv source("ZEMBRA_MODEL_REGISTRY", registry.base_url());

  platform::RecordingEventSink events;
  platform::ManualClock clock;
  int llama_checks = 0;
  llm::SettingsReader settings = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("qwen2.5:3b");
  };
  mm::ModelPullLock lock;
  // start_model_check is left unset here, so that the built-in check runs and reaches the registry
  // and ensure_llama_server.
  wd::WatchdogDeps deps;
  deps.app.main_window = [&]() -> platform::EventSink* { return &events; };
  deps.app.settings = [&]() -> const llm::SettingsReader* { return &settings; };
  deps.app.ensure_llama_server = [&] { ++llama_checks; };
  // Runs the task inline, so the recovery check with its pulls is over when cycle() returns and
  // the results can be asserted at once.
  deps.app.spawn_detached = [](std::function<void()> task) { task(); };
  deps.app.clock = &clock;
  deps.pull_flag = lock.flag();
  deps.sidecar = wd::platform_sidecars(build_dir() / "bin");
  deps.clear_stale_server = [] { wd::clear_stale_model_server(build_dir() / "bin"); };

  wd::Watchdog w(deps);
  w.start_up();
  w.cycle();
  ASSERT_EQ(w.spawn_attempts(), 1);
  const auto run = platform::paths::runtime_dir();
  auto pid_file = run / "zembra-model-server.pid";
  auto pid = platform::process::read_pid_file(pid_file);
  ASSERT_TRUE(pid) << pid_file;
  // A PID alone may belong to some other process, so the executable behind it is checked as well.
  ASSERT_TRUE(platform::process::pid_runs_executable(*pid, build_dir() / "bin" / "zembra-model-server"));

  // The cycle does not wait for the server; give it the moment it needs to listen.
  for (int i = 0; i < 100 && !mm::list_installed_models(); ++i) std::this_thread::sleep_for(50ms);
  w.cycle();
  EXPECT_EQ(w.spawn_attempts(), 0);
  EXPECT_EQ(llama_checks, 1);
  EXPECT_EQ(mm::list_installed_models(), (std::vector<std::string>{"nomic-embed-text:latest", "qwen2.5:3b"}));
  EXPECT_EQ(events.count("governor-alert"), 0u);
  EXPECT_EQ(events.payloads("system-status"), (std::vector<json>{"STABILIZING", "STABILIZING"}));

  // A recorded PID that runs something else is left alone.
  auto other = platform::process::Child::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  // Our server's record is set aside, not deleted, because the last part needs it to find the
  // server again.
  std::filesystem::rename(pid_file, run / "ours.pid");
  ASSERT_TRUE(platform::process::write_pid_file(pid_file, (*other)->pid()));
  wd::clear_stale_model_server(build_dir() / "bin");
  EXPECT_TRUE((*other)->running());
  (*other)->stop();

  // Our own server is cleared.
  std::filesystem::rename(run / "ours.pid", pid_file);
  wd::clear_stale_model_server(build_dir() / "bin");
  EXPECT_FALSE(platform::process::pid_runs_executable(*pid, build_dir() / "bin" / "zembra-model-server"));
  EXPECT_FALSE(mm::list_installed_models());
}

// A server of ours that an earlier run left behind (started before servers asked for the parent-death
// signal) answers on the port: the start recognises it by its PID file, executable and owner and stops it
// instead of keeping it, and the next spawn is the only server of ours.
TEST(WatchdogWithRealServer, AServerOfOursLeftByAnEarlierRunIsStoppedEvenWhenItAnswers) {
  TempHome home;
  TempDir store;
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port());
  ScopedEnv host("OLLAMA_HOST", base);
  ScopedEnv llama("LLAMA_SERVER_URL", "http://127.0.0.1:9");
  ScopedEnv models("ZEMBRA_MODEL_STORE", store.path().string());
  const auto exe = build_dir() / "bin" / "zembra-model-server";
  // Started directly and not through the sidecar facility, so the PID file has to be written by
  // hand below.
  auto stale = platform::process::Child::spawn({.program = exe, .args = {"serve"}});
  ASSERT_TRUE(stale);
  const auto pid_file = platform::paths::runtime_dir() / "zembra-model-server.pid";
  ASSERT_TRUE(platform::process::write_pid_file(pid_file, (*stale)->pid()));
  // Waiting for an answer matters: a server not yet listening would look unhealthy anyway and the
  // test would prove nothing.
  ASSERT_TRUE(eventually([] { return mm::list_installed_models().has_value(); }, 10s)) << "the stale server does not answer";

  platform::RecordingEventSink events;
  platform::ManualClock clock;
  mm::ModelPullLock lock;
  wd::WatchdogDeps deps;
  deps.app.main_window = [&]() -> platform::EventSink* { return &events; };
  deps.app.clock = &clock;
  deps.pull_flag = lock.flag();
  deps.sidecar = wd::platform_sidecars(build_dir() / "bin");
  deps.clear_stale_server = [] { wd::clear_stale_model_server(build_dir() / "bin"); };
  deps.start_model_check = [](std::string_view) {};
  log::Capture capture;
  wd::Watchdog w(deps);
  w.start_up();
  EXPECT_TRUE((*stale)->wait_for(5s).has_value()) << "the earlier run's server still runs";
  // The clear comes before the probe, so a server that answered a moment ago is silent when
  // start_up looks, and the path for no healthy server is taken.
  EXPECT_EQ(watchdog_log(capture),
            std::vector<std::string>{"INFO [WATCHDOG] No healthy Ollama found — clearing any stale process…"});
  w.cycle();
  EXPECT_EQ(w.spawn_attempts(), 1);
  auto pid = platform::process::read_pid_file(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, (*stale)->pid());
  EXPECT_TRUE(platform::process::pid_runs_executable(*pid, exe));
  wd::clear_stale_model_server(build_dir() / "bin");
  EXPECT_FALSE(platform::process::pid_runs_executable(*pid, exe));
}

TEST(LaunchCommand, StartsAServerOnlyWhenThePortIsClosed) {
  TempDir dir;
  auto marker = dir / "started";
  auto program = dir / "fake-server";
  write_file(program, "#!/bin/sh\necho \"$@\" > " + marker.string() + "\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // A listener on a free port stands for a running server.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept; the system completes connections to a listening socket by itself, which
  // is enough for the port to count as open.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int open_port = ntohs(addr.sin_port);

  struct Case {
    const char* what;
    int port;
    std::vector<std::filesystem::path> programs;
    json reply;
    bool started;
  };
  // In the second case one path does not exist and the other is a directory, so neither is
  // launched. In the third the absent path is skipped and the script starts; running stays false,
  // since it describes the state found before the launch.
  const Case cases[] = {
      {"port open", open_port, {program}, {{"running", true}, {"launched", false}}, false},
      {"no program", free_port(), {dir / "absent", dir.path()}, {{"running", false}, {"launched", false}}, false},
      {"program found", free_port(), {dir / "absent", program}, {{"running", false}, {"launched", true}}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    auto reply = wd::launch_ollama_if_needed({.host = "127.0.0.1", .port = c.port, .programs = c.programs});
    EXPECT_EQ(reply, c.reply) << c.what;
    // The program may still be starting when the reply comes, so the test polls for up to 100
    // times 20 ms, or 2 s, and only where a start is expected.
    for (int i = 0; i < 100 && c.started && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(std::filesystem::exists(marker), c.started) << c.what;
    if (c.started) {
      EXPECT_EQ(read_file(marker), "serve\n");
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace zembra::test
