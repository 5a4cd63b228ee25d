#include "support/program_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"

namespace fs = std::filesystem;

namespace zembra::test {

namespace {

// The kernel's range for port 0 and for outgoing connections (net.ipv4.ip_local_port_range of this network
// namespace).
std::pair<int, int> ephemeral_range() {
  std::istringstream in(read_file("/proc/sys/net/ipv4/ip_local_port_range"));
  int low = 0, high = 0;
  if (in >> low >> high && low > 0 && low <= high) return {low, high};
  return {32768, 60999};
}

// The ports outside that range that tests take theirs from (below it, above the fixed ports the program
// and its servers use by default, or else above it).
std::pair<int, int> test_port_range() {
  constexpr int kLowest = 20000, kEnough = 2000;
  auto [low, high] = ephemeral_range();
  if (low - kLowest >= kEnough) return {kLowest, low - 1};
  if (65535 - high >= kEnough) return {high + 1, 65535};
  return {kLowest, 65535};
}

// Ports handed to the running test: each reserved by an abstract socket named after it, which is seen by
// every process in the same network namespace and goes with the process that holds it.
std::mutex reserved_mu;
std::vector<int> reserved;

bool reserve(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "zembra-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract namespace
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  reserved.push_back(fd);
  return true;
}

// Whether nothing uses the TCP port on loopback: a bind without SO_REUSEADDR fails while any socket holds it,
// one in TIME_WAIT included.
bool unused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<int> free_loopback_ports(std::size_t n) {
  // A port from the kernel's range would be free only until the kernel hands it out again, to any process
  // in the namespace that listens on port 0 or connects out: a test that lets a port go (a program ends)
  // and takes it again (the next program on the same data) could find someone else on it. Ports from
  // outside that range are taken only by those who name them, and the reservation keeps other tests from
  // naming the same one until this test ends.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto [low, high] = test_port_range();
  std::uniform_int_distribution<int> pick(low, high);
  std::lock_guard lock(reserved_mu);
  std::vector<int> ports;
  for (int tries = 0; ports.size() < n; ++tries) {
    if (tries == 10000) throw std::runtime_error("no free loopback port");
    const int port = pick(rng);
    if (!reserve(port)) continue;  // another test's, or already one of ours
    if (!unused(port)) {  // someone outside the tests holds it
      ::close(reserved.back());
      reserved.pop_back();
      continue;
    }
    ports.push_back(port);
  }
  return ports;
}

void release_loopback_ports() {
  std::lock_guard lock(reserved_mu);
  for (int fd : reserved) ::close(fd);
  reserved.clear();
}

ServerPorts ServerPorts::fresh() {
  auto p = free_loopback_ports(4);
  return {p[0], p[1], p[2], p[3]};
}

EnvList isolated_program_env(const fs::path& home, const ServerPorts& ports) {
  for (auto d : {".local/share", ".config", "run"}) fs::create_directories(home / d);
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::string loopback = "http://127.0.0.1:";
  EnvList env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"ZEMBRA_CREDENTIAL_STORE", "file"},
      // No session bus: an erase also clears the Secret Service when one answers, and the user's own must
      // never be reached from a test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zembra-test-bus"},
      // Without a session bus there is no accessibility bus either: GTK's accessibility bridge is not
      // started, as it could only fail to connect (its failed start leaves its strings allocated, which the
      // sanitizer build reports as a leak from GLib's allocator with no frame to tell it apart by).
      {"NO_AT_BRIDGE", "1"},
      // The backend service listens there; the program's calls, the UI and its policy follow.
      {"ZEMBRA_BACKEND_PORT", std::to_string(ports.backend)},
      {"BACKEND_URL", loopback + std::to_string(ports.backend)},
      // Where the program looks for a model server, and where it starts its own when none answers.
      {"OLLAMA_HOST", loopback + std::to_string(ports.model_server)},
      // Where llama-server is asked for its health and where the program starts it.
      {"LLAMA_SERVER_URL", loopback + std::to_string(ports.llama_server)},
      {"LLAMA_SERVER_HOST", loopback + std::to_string(ports.llama_server)},
      // The Replay API (its default port is fixed; two programs side by side would share it).
      {"ZEMBRA_REPLAY_PORT", std::to_string(ports.replay)},
      // The tiny generated embedding model: nothing is fetched from the model hub.
      {"ZEMBRA_MODEL_DIR", (build_dir() / "test-fixtures" / "embed").string()},
      {"ZEMBRA_UI_PORT", ""},
      // LAN discovery multicasts only on the interface holding this address (loopback).
      {"ZEMBRA_SYNC_ADDR", "127.0.0.1"},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  for (const auto& name : outside_service_variables()) env.emplace_back(name, kClosedLoopbackUrl);
  return env;
}

EnvList with_overrides(EnvList base, const EnvList& extra) {
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& kv : base) {
      if (kv.first == name) {
        kv.second = value;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(name, value);
  }
  return base;
}

}  // namespace zembra::test
