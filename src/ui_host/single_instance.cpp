/*
 * Keeps one process at a time in charge of a runtime folder and passes later launches on to it.
 * acquire() tries a file lock in a loop: the winner binds a socket and starts a thread in serve(),
 * while a loser sends its launch as JSON through try_hand_over() and waits for a one-byte answer.
 * The lock alone decides who is in charge, and the socket file is replaced, created and removed
 * only while the lock is held. The destructor wakes the thread through a pipe, joins it and lets
 * the lock go last.
 */
#include "ui_host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

#include "platform/log.h"

namespace zembra::ui_host {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kConnectPause = std::chrono::milliseconds(40);

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // sun_path holds 108 bytes on Linux and needs the closing zero, so 107 bytes is the longest path
  // that fits.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class HandOver { Taken, NoAnswer };

// One attempt to hand `message` (the launch) to the instance listening at `addr`.
HandOver try_hand_over(const sockaddr_un& addr, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NoAnswer;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // The message carries no length: the shutdown after it marks its end, and serve() reads until
    // recv returns 0.
    ok = write_all(fd, message);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // Wait for the running instance to take the message (it answers one byte).
    ok = ok && ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return ok ? HandOver::Taken : HandOver::NoAnswer;
}

}  // namespace

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> SingleInstance::acquire(
    const std::filesystem::path& dir, const SecondLaunch& launch, Callback on_second_launch,
    std::chrono::milliseconds holder_wait) {
  std::error_code ec;
  // The error is not looked at here; a folder that could not be made shows up as a failed open of
  // the lock file.
  std::filesystem::create_directories(dir, ec);
  const auto lock_path = dir / kInstanceLockName;
  const auto socket_path = dir / kInstanceSocketName;
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail("SINGLE_INSTANCE: socket path too long");
  // O_CLOEXEC matters for the lock: a started program that inherited this descriptor would keep
  // the lock held after this instance has ended.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(fmt::format("SINGLE_INSTANCE: cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  // The holder of the lock either answers on its socket (it runs, or is about to listen) or lets the lock
  // go (it is ending: a process that was killed holds its lock until the kernel has torn it down). Both
  // are waited for, in turns, up to the limit.
  const std::string message = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump();
  const auto deadline = std::chrono::steady_clock::now() + holder_wait;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (try_hand_over(addr, message) == HandOver::Taken) {
      ::close(lock_fd);
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return fail("SINGLE_INSTANCE: another instance holds the lock but does not answer");
    }
    std::this_thread::sleep_for(kConnectPause);
  }

  // From here the object owns the lock descriptor, so each early return below releases what exists
  // so far through the destructor.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->callback_ = std::move(on_second_launch);
  ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return fail(fmt::format("SINGLE_INSTANCE: socket: {}", std::strerror(errno)));
  // The socket file gets its mode at bind: 0777 without 077 leaves 0700, our user only. The umask
  // belongs to the whole process, so it is put back at once.
  mode_t old = ::umask(077);
  int rc = ::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(self->listen_fd_, 8) != 0) {
    return fail(fmt::format("SINGLE_INSTANCE: cannot listen on {}: {}", socket_path.string(), std::strerror(errno)));
  }
  if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) return fail("SINGLE_INSTANCE: pipe failed");
  // The thread starts last because serve() reads the descriptors and the callback without a lock.
  self->thread_ = std::thread([s = self.get()] { s->serve(); });
  return self;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a stop wins over a launch that is waiting to be accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only our own user may hand over (the folder is private too).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // The limit is two seconds for each recv, so a silent peer cannot hold the thread for good.
    // What arrived until then is still parsed.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxMessage) break;
    }
    SecondLaunch launch;
    // With exceptions off, broken JSON gives a discarded value that is no object. The callback
    // then still runs, with an empty launch.
    auto msg = nlohmann::json::parse(data, nullptr, false);
    if (msg.is_object()) {
      if (msg.contains("args") && msg["args"].is_array()) {
        for (const auto& a : msg["args"]) {
          if (a.is_string()) launch.args.push_back(a.get<std::string>());
        }
      }
      if (msg.contains("cwd") && msg["cwd"].is_string()) launch.cwd = msg["cwd"].get<std::string>();
    }
    log::info("ui_host", "[single_instance] a second launch handed over to this instance");
    // Runs on this thread before the answer is sent, so the other process waits until the callback
    // has returned. Further launches queue in the listen backlog meanwhile.
    if (callback_) callback_(std::move(launch));
    const char ack = 1;
    (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Also runs on a half-built object, where -1 marks what was never opened. It must not run inside
// the callback, since the thread would then join itself.
SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    const char x = 0;
    (void)!::write(wake_fd_[1], &x, 1);
  }
  if (thread_.joinable()) thread_.join();
  // The socket file goes before the lock does; the other way round, this could delete the socket
  // of the next instance.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zembra::ui_host
