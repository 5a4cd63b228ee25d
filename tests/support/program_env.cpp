#include "support/program_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_env.h"

namespace fs = std::filesystem;

namespace zembra::test {

std::vector<int> free_loopback_ports(std::size_t n) {
  // All sockets stay bound until every port is known, so the ports differ from each other.
  std::vector<int> fds, ports;
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      close_all();
      throw std::runtime_error("socket failed");
    }
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close_all();
      throw std::runtime_error("bind failed");
    }
    ports.push_back(ntohs(addr.sin_port));
  }
  close_all();
  return ports;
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
