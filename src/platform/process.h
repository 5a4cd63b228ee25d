#pragma once
// Child processes that the program starts and supervises (sidecars, helpers), each with only its
// standard streams open (stdin /dev/null, stdout and stderr to the program): no socket or file of the
// program is inherited, whatever its close-on-exec flag. A Child streams its
// standard output and error to callbacks (raw bytes and/or whole lines) from its own reader thread,
// reports how it ended (exit code or signal) and can be stopped: SIGTERM, then SIGKILL after a grace
// period. The program signals only processes it started: a Child's own process group while it has not
// been reaped, or a PID from a PID file that is checked against /proc/<pid>/exe first. Never by name.
// Destroying a Child does not stop the process; its reader thread keeps draining output until it ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zembra::platform::process {

enum class Stream { Stdout, Stderr };

struct Exit {
  std::optional<int> code{};  // set when the process exited
  std::optional<int> signal{};  // set when a signal ended it
  bool operator==(const Exit&) const = default;
};

// An exit code or signal number as the logs show it: "Some(1)", or "None" when there is none.
inline std::string exit_status_text(const std::optional<int>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

struct Launch {
  std::filesystem::path program{};  // a path; a bare name is looked up on PATH
  std::vector<std::string> args{};
  std::filesystem::path cwd{};    // empty: the program's current folder
  std::vector<std::pair<std::string, std::string>> env{};  // set (or replace) in this order
  bool clear_env = false;         // true: only `env`, nothing inherited
};

struct Callbacks {
  std::function<void(Stream, std::string_view bytes)> on_output{};  // raw bytes as they arrive
  std::function<void(std::string_view line)> on_stdout_line{};      // without the line break ("\r\n" too)
  std::function<void(std::string_view line)> on_stderr_line{};
  std::function<void(const Exit&)> on_exit{};  // once, after all output was delivered
  // The callbacks run on the child's reader thread; they must not call wait() on the same Child.
};

class Child {
 public:
  // Errors: "cannot start <program>: <reason>".
  static Result<std::unique_ptr<Child>> spawn(Launch launch, Callbacks callbacks = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  bool running() const;
  std::optional<Exit> exit() const;  // set once the process ended and its output was delivered
  Exit wait();
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout);

  // SIGTERM to the child's process group, SIGKILL after `grace` if it still runs; returns how it ended.
  Exit stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  bool signal(int sig);  // false when the process already ended

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Marks `fd` close-on-exec (descriptors that libraries open without the flag, e.g. Asio's sockets). Every
// child starts with only its standard streams anyway (the spawn closes every other descriptor).
void set_close_on_exec(int fd);
// Marks every descriptor from 3 up close-on-exec (before the program replaces itself with exec).
void close_all_on_exec();

// PIDs of children started by this process that have not ended yet.
std::vector<pid_t> started_pids();

// PID files for services that outlive a run (DESIGN 6.2): written by the program after a start.
Result<void> write_pid_file(const std::filesystem::path& file, pid_t pid);
std::optional<pid_t> read_pid_file(const std::filesystem::path& file);

// True when `pid` is a live process whose executable (/proc/<pid>/exe) is `expected_exe`.
bool pid_runs_executable(pid_t pid, const std::filesystem::path& expected_exe);

// Stops a stale instance recorded in `pid_file` if, and only if, that PID still runs `expected_exe`:
// SIGTERM, then SIGKILL after `grace`. Returns true when a process was signalled. The file is removed.
bool stop_stale_from_pid_file(const std::filesystem::path& pid_file, const std::filesystem::path& expected_exe,
                              std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace zembra::platform::process
