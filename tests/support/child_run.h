#pragma once
// Runs a check in a forked child, so that a call which would hang or balloon ends the child and not the
// test program: the child gets `seconds` of wall time (SIGALRM) and, when given, an address-space limit of
// that many bytes beyond what the process already maps (a test program that has loaded more libraries and
// started more threads gets the same room). The child keeps to two malloc arenas, so that worker threads
// do not each reserve an arena's address space. The result is "ok", the child's own message, or how it
// ended ("killed by signal 14", ...).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace zembra::test {

// The address space the process maps now (VmSize), in bytes; 0 when it cannot be read.
inline std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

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
      ::mallopt(M_ARENA_MAX, 2);
      const rlim_t room = mapped_bytes() + address_space_bytes;
      rlimit lim{room, room};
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
