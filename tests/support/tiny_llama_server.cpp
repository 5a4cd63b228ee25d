/*
 * Starts llama-server as a child process with a small model, polls its health route and ends it
 * with signals. The constructor returns once the process is spawned, so a test calls
 * wait_healthy() before sending requests. pid_ carries the state between the methods: it is
 * positive while there is a child to reap and becomes -1 as soon as waitpid has collected it,
 * because the system may then give the number to another process, which a later kill would hit.
 */
#include "support/tiny_llama_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace zembra::test {
namespace fs = std::filesystem;
namespace {

// Status of GET /health on 127.0.0.1:<port>, 0 when there is no answer.
int health_status(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Limits the receive to two seconds, so a server that accepts the connection but stays silent
  // cannot hold up the polling loop for good.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // At most 63 bytes are received into the zeroed buffer, so a terminating zero remains for
    // atoi.
    char buf[64] = {0};
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
        ::recv(fd, buf, sizeof buf - 1, 0) > 12) {
      // "HTTP/1.1 " takes 9 characters, so the status digits sit at offsets 9 to 11, and more than
      // 12 received bytes guarantee they are all there.
      status = std::atoi(buf + 9);  // "HTTP/1.1 200 OK"
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back. The socket is
  // closed before returning, as the server under test has to bind the port itself.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

fs::path tiny_llama_model() { return build_dir() / "test-fixtures" / "tiny-llama.gguf"; }
fs::path llama_server_exe() { return build_dir() / "bin" / "llama-server"; }

TinyLlamaServer::TinyLlamaServer(std::vector<std::string> extra_args, int port)
    : port_(port != 0 ? port : free_loopback_port()) {
  char tmpl[] = "/tmp/zembra-llama-log-XXXXXX";
  const int log_fd = ::mkstemp(tmpl);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  log_path_ = tmpl;

  std::vector<std::string> args{llama_server_exe().string(),
                                "-m",
                                tiny_llama_model().string(),
                                "--host",
                                "127.0.0.1",
                                "--port",
                                std::to_string(port_),
                                "--ctx-size",
                                "8192",
                                "--parallel",
                                "1",
                                "--flash-attn",
                                "on",
                                "--threads",
                                "1",
                                "--threads-batch",
                                "1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  // The null pointer below marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in this order: both outputs go to the log file and input comes
  // from /dev/null. The child gets its own copies, so the parent closes its descriptor after the
  // spawn.
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawn returns the error number directly, so 0 is the only success.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
}

// The log file outlives stop() and goes only here, so log() can still be read after the server has
// ended.
TinyLlamaServer::~TinyLlamaServer() {
  stop();
  std::error_code ec;
  fs::remove(log_path_, ec);
}

bool TinyLlamaServer::wait_healthy(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it has exited. An early
    // exit thus ends the wait at once, and the child is already reaped.
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Another status, or 0 for no answer, means another try after 10 ms.
    if (health_status(port_) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Running out of time leaves the process alive, so the caller may wait again or call stop().
  return false;
}

void TinyLlamaServer::stop() {
  // Makes repeated calls harmless, including the destructor's after an explicit stop or an early
  // exit.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {  // up to 5 s, then SIGKILL
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  // The blocking waitpid after SIGKILL has reaped the child, so no zombie is left.
  pid_ = -1;
}

std::string TinyLlamaServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
// Reads the file anew on each call, so while the server runs this is its output so far.
std::string TinyLlamaServer::log() const { return read_file(log_path_); }

}  // namespace zembra::test
