#pragma once
// Runs a check in a forked child, so that a call which would hang or balloon ends the child and not the
// test program: the child gets `seconds` of wall time (SIGALRM) and, when given, an address-space limit.
// The result is "ok", the child's own message, or how it ended ("killed by signal 14", ...).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace zembra::test {

// `check` returns "" when all is well, else what went wrong.
inline std::string run_in_child(const std::function<std::string()>& check, unsigned seconds,
                                std::uint64_t address_space_bytes = 0) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(seconds);
    if (address_space_bytes != 0) {
      rlimit lim{address_space_bytes, address_space_bytes};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    std::string message;
    try {
      message = check();
    } catch (const std::exception& e) {
      message = std::string("exception: ") + e.what();
    }
    if (message.empty()) message = "ok";
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  if (out.empty()) return "child ended without a word";
  return out;
}

}  // namespace zembra::test
