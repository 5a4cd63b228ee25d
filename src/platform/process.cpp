// Children are started with posix_spawn in their own process group, stdin from /dev/null, default
// signal dispositions and an empty signal mask. One thread per child reads both pipes, splits lines,
// then reaps the child.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/background.h"

extern char** environ;

namespace zembra::platform::process {

// Shared by the Child handle and its detached reader thread, so it outlives a Child that is
// destroyed early. pid and callbacks are set before the thread starts and then read without the
// lock; mu guards reaped and exit.
struct Child::State {
  pid_t pid = -1;
  Callbacks callbacks;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;   // waitpid done: the PID may be reused from now on, never signal it again
  // Filled in only after on_exit has returned, so for a while reaped is true and this is still
  // empty. The waits test this field, not reaped.
  std::optional<Exit> exit;
};

namespace {

std::mutex g_pids_mu;
// Allocated once and not freed, so that detached reader threads can still erase their PID while
// static objects are torn down at exit. Hold g_pids_mu for every use.
std::set<pid_t>& live_pids() {
  static std::set<pid_t>* s = new std::set<pid_t>;
  return *s;
}

// Carries an unfinished line from one read to the next: feeding "ab\r\nc" and then "d\n" emits
// "ab" and "cd". The emitted view points into pending, so it is valid only during the call.
struct LineSplitter {
  std::string pending;
  template <class F>
  void feed(std::string_view bytes, const F& emit) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
    }
    // Erased once after the loop, because erasing inside it would shift the bytes that start and
    // the views refer to.
    pending.erase(0, start);
  }
  template <class F>
  void finish(const F& emit) {
    // A last line without a line break still counts, and it is passed on as it stands, including a
    // trailing '\r'.
    if (!pending.empty()) emit(std::string_view(pending));
    pending.clear();
  }
};

// Owns both read ends and its share of the state. The order is fixed: drain both pipes, reap, drop
// the PID from the live set, mark reaped, call on_exit, then publish exit and wake the waiters.
void reader(std::shared_ptr<Child::State> st, int out_fd, int err_fd) {
  LineSplitter out_lines, err_lines;
  const Callbacks& cb = st->callbacks;
  auto line_cb = [&](Stream s) -> const std::function<void(std::string_view)>& {
    return s == Stream::Stdout ? cb.on_stdout_line : cb.on_stderr_line;
  };
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[16384];
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up is then seen as a read of 0 bytes,
      // after whatever was still buffered.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const Stream s = i == 0 ? Stream::Stdout : Stream::Stderr;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        LineSplitter& sp = i == 0 ? out_lines : err_lines;
        if (const auto& f = line_cb(s)) sp.finish(f);
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone and the closed
        // number, which may soon be reused, is not touched again.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      const std::string_view bytes(buf, static_cast<std::size_t>(n));
      if (cb.on_output) cb.on_output(s, bytes);
      if (const auto& f = line_cb(s)) (i == 0 ? out_lines : err_lines).feed(bytes, f);
    }
  }
  int status = 0;
  // Reached once both pipes have ended. A descendant that keeps the child's stdout open therefore
  // delays the reap, and running() stays true until then.
  while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
  }
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  {
    std::lock_guard lock(g_pids_mu);
    live_pids().erase(st->pid);
  }
  {
    std::lock_guard lock(st->mu);
    st->reaped = true;
  }
  // Runs without the lock and before exit is set, so the callback may call running() or signal(),
  // but wait() here would block on a value this same thread has yet to store.
  if (cb.on_exit) cb.on_exit(e);
  {
    std::lock_guard lock(st->mu);
    st->exit = e;
  }
  st->cv.notify_all();
}

}  // namespace

// Builds the environment and arguments, opens the pipes, describes the child's setup, spawns under
// the PID lock, then hands the read ends to a reader thread. Each early return after the pipes
// exist has to close them.
Result<std::unique_ptr<Child>> Child::spawn(Launch launch, Callbacks callbacks) {
  const std::string program = launch.program.string();
  auto failed = [&](int err) { return fail("cannot start " + program + ": " + std::strerror(err)); };
  if (program.empty()) return fail("cannot start: no program given");
  if (!launch.cwd.empty() && !std::filesystem::is_directory(launch.cwd)) return failed(ENOENT);

  // Everything the child needs is built before spawning.
  std::vector<std::string> env_strings;
  if (!launch.clear_env)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : launch.env) {
    // A '=' in the name would move the split: name "A=B" with value "c" would reach the child as A
    // with the value "B=c".
    if (k.empty() || k.find('=') != std::string::npos) return fail("cannot start " + program + ": bad environment name");
    const std::string prefix = k + "=";
    // Dropping the earlier entry keeps each given name unique, so for A=1 followed by A=2 the
    // child sees only A=2.
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(prefix); });
    env_strings.push_back(prefix + v);
  }
  std::vector<char*> envp;
  // These pointers refer to the strings' own storage, so env_strings must not grow or change from
  // here until the spawn returns. The same holds for arg_strings below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{program};
  arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return failed(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added. The duplicates lose the close-on-exec flag and
  // stay open in the child, and they must be made before the closefrom action removes the pipe
  // ends they copy.
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);  // only the standard streams stay
  // Takes effect before the program is executed, so a relative program path with a slash in it is
  // looked up from launch.cwd.
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive an exec. Without the empty mask and the default
  // dispositions, a SIGTERM blocked or ignored here would have no effect on the child either.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose ID is the child's own PID, which is what lets Child::signal()
  // address the group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int rc = 0;
  bool ending = false;
  {
    // Registered under the lock so a concurrent started_pids() never misses a fresh child. Once the
    // program's end has begun nothing new starts: checked under the same lock, so whoever stops our
    // children after the end began (started_pids()) misses none.
    std::lock_guard lock(g_pids_mu);
    if (platform::stopping()) {
      ending = true;
    } else {
      rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
      if (rc == 0) live_pids().insert(pid);
    }
  }
  // The parent's write ends are closed below on success too: a copy left open here would keep the
  // reader from ever seeing end of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (ending || rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (ending) return fail("cannot start " + program + ": the program is ending");
    return failed(rc);
  }

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->callbacks = std::move(callbacks);
  // From here the thread owns the read ends and closes them itself.
  std::thread(reader, st, out[0], err[0]).detach();
  return std::unique_ptr<Child>(new Child(std::move(st)));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

bool Child::running() const {
  std::lock_guard lock(state_->mu);
  return !state_->reaped;
}

std::optional<Exit> Child::exit() const {
  std::lock_guard lock(state_->mu);
  return state_->exit;
}

Exit Child::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->exit.has_value(); });
  return *state_->exit;
}

// Empty on time-out; the child is left running.
std::optional<Exit> Child::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->exit.has_value(); });
  return state_->exit;
}

bool Child::signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return false;
  // The child leads its own process group (made at spawn), so this reaches what it started too.
  return ::kill(-state_->pid, sig) == 0 || ::kill(state_->pid, sig) == 0;
}

// If the child has already been reaped, signal() returns false and wait() only lasts until the
// reader has published the exit. The wait after SIGKILL has no time limit.
Exit Child::stop(std::chrono::milliseconds grace) {
  if (signal(SIGTERM)) {
    if (auto e = wait_for(grace)) return *e;
    signal(SIGKILL);
  }
  return wait();
}

std::vector<pid_t> started_pids() {
  std::lock_guard lock(g_pids_mu);
  return {live_pids().begin(), live_pids().end()};
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds the
// old content or the new, not a half-written number. The inner scope closes the stream before the
// rename.
Result<void> write_pid_file(const std::filesystem::path& file, pid_t pid) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << pid << '\n';
    if (!f) return fail("cannot write PID file " + file.string());
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail("cannot write PID file " + file.string() + ": " + ec.message());
  return {};
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& file) {
  std::ifstream f(file);
  long long v = 0;
  // 0 and negative numbers would make kill() address whole process groups, and 1 is init, so none
  // of them may come out of a file. The upper bound keeps the cast within pid_t.
  if (!(f >> v) || v <= 1 || v > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_all_on_exec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without CLOSE_RANGE_CLOEXEC: one descriptor at a time, from the process's own list.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > STDERR_FILENO) set_close_on_exec(fd);
  }
}

bool pid_runs_executable(pid_t pid, const std::filesystem::path& expected_exe) {
  if (pid <= 1) return false;
  std::error_code ec;
  // The link cannot be read once the process is gone, or when access to it is denied; both count
  // as no match.
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return false;
  // An executable replaced on disk since the start shows as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  // The kernel reports a path with links resolved, so the expected one is resolved too before
  // comparing; if that fails it is compared as given.
  const auto want = std::filesystem::weakly_canonical(expected_exe, ec);
  return exe == (ec ? expected_exe : want).string();
}

bool stop_stale_from_pid_file(const std::filesystem::path& pid_file, const std::filesystem::path& expected_exe,
                              std::chrono::milliseconds grace) {
  const auto pid = read_pid_file(pid_file);
  std::error_code ec;
  bool signalled = false;
  // Only a process of this user (another user's could reuse the number and run the same program).
  struct stat st {};
  const bool ours = pid && ::stat(("/proc/" + std::to_string(*pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
  if (ours && pid_runs_executable(*pid, expected_exe) && ::kill(*pid, SIGTERM) == 0) {
    signalled = true;
    // The process need not be a child of this run, so waitpid cannot be relied on; its executable
    // is polled every 20 ms instead.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (pid_runs_executable(*pid, expected_exe) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Check again right before the hard stop: the PID must still be that program.
    if (pid_runs_executable(*pid, expected_exe)) ::kill(*pid, SIGKILL);
  }
  // Removed whether or not anything matched, so an outdated PID is not tried again.
  std::filesystem::remove(pid_file, ec);
  return signalled;
}

}  // namespace zembra::platform::process
