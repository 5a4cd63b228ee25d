// The backend service lives as long as the program that started it: a program killed with SIGKILL takes its
// service along, and a start stops a service left from an earlier run (found by its PID file or by its port)
// before anything touches its data folder, so that exactly one service answers afterwards: the new one.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/pending_erase.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/desktop_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = zembra::platform::http;
namespace proc = zembra::platform::process;
using zembra::test::BridgeClient;
using zembra::test::Program;

fs::path data_dir(const fs::path& home) { return home / ".local/share/com.zembra.desktop"; }
fs::path backend_data(const fs::path& home) { return data_dir(home) / "backend-data"; }

// The backend services of the installation under `home`: every process whose command line names an entry
// script in its backend data folder.
std::vector<pid_t> backends_of(const fs::path& home) {
  const std::string marker = (backend_data(home) / "app-backend-").string();
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = zembra::test::read_file(entry.path() / "cmdline");
    if (cmdline.find(marker) == std::string::npos) continue;
    // A zombie (ended, not reaped yet) serves nothing.
    std::string stat = zembra::test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The status the service on `port` answers to a request with `secret` (0: none answered).
long status_with(int port, const std::string& secret) {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  req.headers = {{"x-zembra-local", secret}};
  req.timeout = 2s;
  auto r = http::send(req);
  return r ? r->status : 0;
}

bool answers(int port, const std::string& secret, std::chrono::milliseconds limit = 30s) {
  return zembra::test::eventually([&] { return status_with(port, secret) == 200; }, limit);
}

// The program's own service answers, with the program's secret.
void expect_its_backend_up(Program& program) {
  BridgeClient b(program, 30s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  ASSERT_TRUE(answers(program.backend_port, b.ok("get_local_secret").get<std::string>()))
      << "the program's backend does not answer";
}

// The program's own service is up and is the only one of this installation.
void expect_only_its_backend(Program& program) {
  ASSERT_NO_FATAL_FAILURE(expect_its_backend_up(program));
  EXPECT_EQ(backends_of(program.home).size(), 1u);
  auto pid = proc::read_pid_file(backend_data(program.home) / "zembra-backend.pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(backends_of(program.home), std::vector<pid_t>{*pid});
}

bool have_node() { return ::system("command -v node >/dev/null 2>&1") == 0; }

TEST(BackendLifetime, AKilledProgramTakesItsBackendAlongAndSoDoesAnErase) {
  if (!have_node()) GTEST_SKIP() << "Node.js is not installed";
  zembra::test::TempDir home;
  int port = 0;
  {
    Program killed({.home = home.path()});
    port = killed.backend_port;
    ASSERT_NO_FATAL_FAILURE(expect_its_backend_up(killed));
    ASSERT_EQ(backends_of(home.path()).size(), 1u);
    killed.child->signal(SIGKILL);
    // A killed process is gone once each of its threads has left the kernel: one in a disk write (a
    // database's fsync) stays until the write ends, which takes seconds on a machine whose disk is busy.
    // Both waits are for that end, not for how quickly it comes.
    ASSERT_TRUE(killed.child->wait_for(60s)) << "the killed program did not end";
    EXPECT_TRUE(zembra::test::eventually([&] { return backends_of(home.path()).empty(); }, 30s))
        << "the backend outlived the killed program";
  }
  {
    Program next({.home = home.path(), .ports = {.backend = port}});
    expect_only_its_backend(next);
    BridgeClient b(next, 30s);
    EXPECT_EQ(b.ok("erase_all_data", nlohmann::json::object(), 30s), nullptr);
    auto exit = next.child->wait_for(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(backends_of(home.path()).empty());
  }
  Program after_erase({.home = home.path(), .ports = {.backend = port}});
  expect_only_its_backend(after_erase);
}

// A service of an earlier run that did not end with its program (it was started without the parent-death
// signal) still holds the port, and an erase is pending: the start stops it before the wipe takes its PID
// file and its folder, found by the PID file or, when the file is gone, by the port.
void a_stale_service_is_stopped_before_the_wipe(bool pid_file) {
  zembra::test::TempDir home;
  int port = 0;
  {
    // An installation whose backend has been unpacked.
    Program first({.home = home.path()});
    port = first.backend_port;
    ASSERT_NO_FATAL_FAILURE(expect_its_backend_up(first));
    first.child->stop(10s);
  }
  fs::path entry;
  for (const auto& e : fs::directory_iterator(backend_data(home.path())))
    if (e.path().filename().string().starts_with("app-backend-")) entry = e.path() / "index.js";
  ASSERT_FALSE(entry.empty());
  const std::string stale_secret(64, 'c');
  auto stale = proc::Child::spawn({.program = "node",
                                   .args = {entry.string()},
                                   .cwd = backend_data(home.path()),
                                   .env = {{"ZEMBRA_BACKEND_PORT", std::to_string(port)},
                                           {"ZEMBRA_BACKEND_DATA_DIR", backend_data(home.path()).string()},
                                           {"ZEMBRA_LOCAL_SECRET", stale_secret},
                                           {"JWT_SECRET", std::string(96, 'f')}}});
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(answers(port, stale_secret));
  const fs::path pid_path = backend_data(home.path()) / "zembra-backend.pid";
  if (pid_file) ASSERT_TRUE(proc::write_pid_file(pid_path, (*stale)->pid()));
  else fs::remove(pid_path);
  zembra::test::write_file(data_dir(home.path()) / zembra::db::kEraseMarker, "2026-03-01T14:05:09+00:00");

  Program next({.home = home.path(), .ports = {.backend = port}});
  expect_only_its_backend(next);
  EXPECT_TRUE((*stale)->wait_for(5s).has_value()) << "the earlier service still runs";
  EXPECT_NE(status_with(port, stale_secret), 200);
  EXPECT_FALSE(fs::exists(data_dir(home.path()) / zembra::db::kEraseMarker));
  (*stale)->stop(1s);
}

TEST(BackendLifetime, AServiceLeftFromAnEarlierRunIsStoppedBeforeTheWipeByItsPidFile) {
  if (!have_node()) GTEST_SKIP() << "Node.js is not installed";
  a_stale_service_is_stopped_before_the_wipe(true);
}

TEST(BackendLifetime, AServiceLeftFromAnEarlierRunIsStoppedBeforeTheWipeByItsPort) {
  if (!have_node()) GTEST_SKIP() << "Node.js is not installed";
  a_stale_service_is_stopped_before_the_wipe(false);
}

}  // namespace
