/*
 * Starts real child processes and checks their output, environment, exit and shutdown, and what
 * they inherit. Scripts run through /bin/sh with callbacks that gather raw bytes and split lines;
 * other tests start a program directly. Stopping goes from SIGTERM to SIGKILL after a grace
 * period, while dropping a handle leaves the process running. A PID file lets a later start stop
 * an earlier process, but only if the PID still runs the expected program.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>

#include <asio.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/process.h"
#include "support/test_env.h"

namespace proc = zembra::platform::process;
using namespace std::chrono_literals;

namespace {

// Gathers a child's output under a lock, since the callbacks may run on other threads than the
// test. The callbacks hold a pointer to this object, so it has to outlive the child's output.
struct Collected {
  std::mutex mu;
  std::vector<std::string> out, err;
  std::string raw;
  proc::Callbacks callbacks() {
    return {.on_output = [this](proc::Stream, std::string_view b) { std::lock_guard l(mu); raw.append(b); },
            .on_stdout_line = [this](std::string_view l) { std::lock_guard g(mu); out.emplace_back(l); },
            .on_stderr_line = [this](std::string_view l) { std::lock_guard g(mu); err.emplace_back(l); }};
  }
};

// Puts "-c" and the script ahead of the caller's arguments. The shell takes the next argument as
// $0, so the caller's second one is the script's $1. A failed spawn is reported here and gives a
// null pointer, which callers test first.
std::unique_ptr<proc::Child> sh(const std::string& script, proc::Callbacks cb = {}, proc::Launch extra = {}) {
  extra.program = "/bin/sh";
  extra.args.insert(extra.args.begin(), {"-c", script});
  auto c = proc::Child::spawn(std::move(extra), std::move(cb));
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// Signal 0 delivers nothing and only asks whether the process exists. One that has ended but was
// not yet collected by its parent still counts.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Process, StreamsLinesAndReportsExitCode) {
  zembra::test::TempDir dir;
  Collected c;
  // The script covers a plain line ending, a CR LF and a last piece without any ending. All three
  // must come out as lines, the last one when the stream closes.
  auto child = sh(R"(printf 'one\ntwo\r\n'; printf 'partial'; echo "e:$GREETING:$1" >&2; pwd >&2; exit 3)",
                  c.callbacks(),
                  {.args = {"script-name", "argument"}, .cwd = dir.path(), .env = {{"GREETING", "hi"}}});
  ASSERT_TRUE(child);
  // The lists are read without the lock from here on, so wait must not return before the last
  // output has been delivered.
  EXPECT_EQ(child->wait(), (proc::Exit{.code = 3}));
  EXPECT_EQ(c.out, (std::vector<std::string>{"one", "two", "partial"}));
  ASSERT_EQ(c.err.size(), 2u);
  EXPECT_EQ(c.err[0], "e:hi:argument");
  // The temporary path may contain links, so it is resolved before it is compared with the
  // directory the shell reports.
  EXPECT_EQ(c.err[1], std::filesystem::canonical(dir.path()).string());
  EXPECT_NE(c.raw.find("two\r\n"), std::string::npos);  // raw bytes untouched
  EXPECT_FALSE(child->running());
}

TEST(Process, EnvironmentInheritedOrCleared) {
  zembra::test::ScopedEnv inherited("ZEMBRA_TEST_INHERITED", "yes");
  for (bool clear : {false, true}) {
    Collected c;
    // ONLY is given twice and the later value wins. With the environment cleared the child still
    // gets the entries listed here, so the result is "[][b]" and not "[yes][b]".
    auto child = sh("echo \"[$ZEMBRA_TEST_INHERITED][$ONLY]\"", c.callbacks(),
                    {.env = {{"ONLY", "a"}, {"ONLY", "b"}}, .clear_env = clear});
    ASSERT_TRUE(child);
    child->wait();
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0], clear ? "[][b]" : "[yes][b]");
  }
}

TEST(Process, SignalDeathAndSpawnFailure) {
  // $$ is the shell's own PID, so it kills itself. The exit then carries the signal and no exit
  // code.
  auto child = sh("kill -KILL $$");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), (proc::Exit{.signal = SIGKILL}));

  // One name is an absolute path and the other has to be searched for; both failures must surface
  // from spawn itself and not as an exit code of a started child.
  for (const char* program : {"/nonexistent/zembra-sidecar", "zembra-no-such-program-on-path"}) {
    auto bad = proc::Child::spawn({.program = program});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with(std::string("cannot start ") + program)) << bad.error().message;
  }
  auto bad_cwd = proc::Child::spawn({.program = "/bin/true", .cwd = "/nonexistent-folder"});
  EXPECT_FALSE(bad_cwd);
}

TEST(Process, StopTermsThenKillsAfterGrace) {
  struct Case {
    const char* script;
    proc::Exit expect;
  };
  const Case cases[] = {
      {"trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done", {.code = 0}},  // obeys SIGTERM
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", {.signal = SIGKILL}},  // ignores it
  };
  for (const auto& c : cases) {
    Collected out;
    auto child = sh(c.script, out.callbacks());
    ASSERT_TRUE(child);
    // Waits up to 500 x 10 ms = 5 s for "ready", which each script prints after setting its trap.
    // A SIGTERM sent earlier would end the shell by default and spoil both cases.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(out.mu);
        if (!out.out.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto pids = proc::started_pids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
    const auto t0 = std::chrono::steady_clock::now();
    // The first shell runs its trap when the current 50 ms sleep ends, well within the 300 ms
    // grace. The second ignores SIGTERM, so only the SIGKILL after the grace ends it.
    EXPECT_EQ(child->stop(300ms), c.expect) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    const auto after = proc::started_pids();
    EXPECT_EQ(std::find(after.begin(), after.end(), child->pid()), after.end());
    EXPECT_FALSE(child->signal(SIGTERM));  // an ended child is never signalled again
  }
}

TEST(Process, DroppingTheHandleLeavesTheProcessRunning) {
  pid_t pid;
  {
    auto child = sh("sleep 30");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Gives a signal sent while the handle was dropped time to take effect, so that the check below
  // would notice it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);  // clean up the test's own child
}

TEST(Process, PidFileStopsOnlyTheRecordedProgram) {
  zembra::test::TempDir dir;
  // /bin/sleep may be reached through links; the resolved path names the file that the process
  // really runs.
  const auto sleep_exe = std::filesystem::canonical("/bin/sleep");
  auto child = proc::Child::spawn({.program = sleep_exe, .args = {"30"}});
  ASSERT_TRUE(child);
  const auto pid_file = dir / "backend.pid";
  ASSERT_TRUE(proc::write_pid_file(pid_file, (*child)->pid()));
  EXPECT_EQ(proc::read_pid_file(pid_file), (*child)->pid());
  EXPECT_TRUE(proc::pid_runs_executable((*child)->pid(), sleep_exe));

  // A PID that now belongs to another program is left alone (and the stale file goes).
  EXPECT_FALSE(proc::stop_stale_from_pid_file(pid_file, "/usr/bin/zembra-backend"));
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_TRUE((*child)->running());

  ASSERT_TRUE(proc::write_pid_file(pid_file, (*child)->pid()));
  EXPECT_TRUE(proc::stop_stale_from_pid_file(pid_file, sleep_exe, 2s));
  ASSERT_TRUE((*child)->wait_for(5s));
  // SIGTERM was enough, since sleep does not handle it, so the grace of 2 s did not have to run
  // out.
  EXPECT_EQ((*child)->exit()->signal, SIGTERM);

  // Garbage, missing and dangerous values never signal anything.
  for (const char* text : {"", "abc", "-1", "0", "1", "99999999999"}) {
    // To kill, 0 means the caller's own process group and -1 every process it may signal, while 1
    // is the init process. The long number does not fit a 32-bit PID. Reading has to refuse them
    // all before they can be used as a target.
    zembra::test::write_file(pid_file, text);
    EXPECT_FALSE(proc::read_pid_file(pid_file).has_value()) << text;
    EXPECT_FALSE(proc::stop_stale_from_pid_file(pid_file, sleep_exe)) << text;
  }
  EXPECT_FALSE(proc::stop_stale_from_pid_file(dir / "missing.pid", sleep_exe));
}

namespace {

// The targets of a process's descriptors other than its standard streams, from /proc.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator does not throw; a process that is gone gives an empty list.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::atoi(e.path().filename().c_str()) <= 2) continue;
    // A socket's link reads as "socket:" with its inode number and a file's link as its path, so
    // the text identifies what a descriptor refers to.
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

}  // namespace

// A child (the real model server) starts with only its standard streams of ours: neither a listening socket
// opened without close-on-exec (as Asio opens them) nor a plain file is inherited, so when this process
// ends abruptly its port is free for the next start while the child runs on.
TEST(Process, AChildInheritsOnlyTheStandardStreams) {
  const auto exe = zembra::test::build_dir() / "bin" / "zembra-model-server";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  zembra::test::TempDir store;
  asio::io_context io;
  auto listener = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, which is read back below for the second bind.
  listener->bind({asio::ip::make_address("127.0.0.1"), 0});
  listener->listen();
  const auto port = listener->local_endpoint().port();
  const int plain = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(plain, 0);
  const std::string listener_target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(listener->native_handle())).string();

  std::promise<void> listening;
  std::once_flag once;
  auto child = proc::Child::spawn(
      {.program = exe,
       .args = {"serve", "--registry", "http://127.0.0.1:1"},
       .env = {{"ZEMBRA_MODEL_STORE", store.path().string()}, {"OLLAMA_HOST", "127.0.0.1:0"}}},
      {.on_stdout_line = [&](std::string_view line) {
        // call_once guards the promise, because setting it a second time would throw inside the
        // callback.
        if (line.starts_with("listening on ")) std::call_once(once, [&] { listening.set_value(); });
      }});
  ASSERT_TRUE(child) << child.error().message;
  // Once the child prints this line it is running its own program, so the descriptors listed next
  // are those that survived the exec.
  ASSERT_EQ(listening.get_future().wait_for(10s), std::future_status::ready);
  const auto fds = open_descriptors((*child)->pid());
  EXPECT_EQ(std::count(fds.begin(), fds.end(), listener_target), 0) << "the listening socket was inherited";
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "/dev/zero"), 0) << "a plain file was inherited";

  // This process "crashes": its descriptors go; the next start binds the same port at once.
  listener.reset();
  ::close(plain);
  asio::ip::tcp::acceptor again(io, asio::ip::tcp::v4());
  // Reuse lets the bind pass connections that are still closing, but on Linux not a socket that
  // still listens. A copy of the listener kept by the child would therefore make it fail.
  again.set_option(asio::socket_base::reuse_address(true));
  asio::error_code ec;
  again.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) again.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();
  // The child is still running, so the port did not become free merely because the child had
  // ended.
  EXPECT_TRUE((*child)->running());
  (*child)->stop(2s);
}
