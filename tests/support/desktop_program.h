#pragma once
// The real program started headless on a fresh home folder, and calls through its bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"

namespace zembra::test {

namespace http = platform::http;
namespace proc = platform::process;


inline int free_port() {
  // A port from the ephemeral range unlikely to be in use; the program fails loudly if it is.
  return 20000 + static_cast<int>(::getpid() % 20000);
}

// What a test changes about the start: the home folder (empty: a fresh temporary one, removed at the end;
// a given folder is kept, so a second Program can start on the same data), extra environment variables
// (set after the defaults, so they replace them) and variables the program must not see at all.
struct ProgramOptions {
  std::filesystem::path home{};
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> unset_env{};
};

struct Program {
  std::optional<TempDir> own_home;
  std::filesystem::path home;
  std::unique_ptr<proc::Child> child;
  std::mutex mu;
  std::string ui_line;
  int backend_port = free_port();

  explicit Program(ProgramOptions options = {}) {
    if (options.home.empty()) {
      own_home.emplace();
      home = own_home->path();
    } else {
      home = options.home;
    }
    for (auto d : {".local/share", ".config", "run"}) std::filesystem::create_directories(home / d);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    proc::Launch launch;
    launch.program = zembra::test::build_dir() / "zembra-desktop";
    launch.args = {"--headless"};
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"ZEMBRA_CREDENTIAL_STORE", "file"},
        {"ZEMBRA_BACKEND_PORT", std::to_string(backend_port)},
        {"BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend_port)},
        // A loopback port of its own, closed now: the watchdog may start our model server there later,
        // which must not disturb other tests.
        {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(free_loopback_port())},
        // No model is ever pulled from the public registry by a test.
        {"ZEMBRA_MODEL_REGISTRY", "http://127.0.0.1:1"},
        {"ZEMBRA_MODEL_DIR", (zembra::test::build_dir() / "test-fixtures" / "embed").string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}};
    for (auto& kv : options.env) env.push_back(kv);
    auto unset = [&](const std::string& name) {
      return std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
    };
    if (options.unset_env.empty()) {
      launch.env = std::move(env);
    } else {
      // The inherited environment minus the unset names, then the program's own values.
      launch.clear_env = true;
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (!unset(name)) launch.env.emplace_back(name, std::string(entry.substr(eq + 1)));
      }
      for (auto& kv : env)
        if (!unset(kv.first)) launch.env.push_back(kv);
    }
    proc::Callbacks cb;
    cb.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.starts_with("UI: ")) ui_line = std::string(line);
    };
    auto c = proc::Child::spawn(std::move(launch), std::move(cb));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (c) child = std::move(*c);
  }
  ~Program() {
    if (child) child->stop(std::chrono::seconds(5));
  }

  // "http://127.0.0.1:<port>" and the bridge token from the printed line.
  std::pair<std::string, std::string> ui() {
    static const std::regex re("^UI: (http://127\\.0\\.0\\.1:[0-9]+)/#bridge=([0-9a-f]{64})$");
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        std::smatch m;
        if (std::regex_match(ui_line, m, re)) return {m[1], m[2]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  zembra::Result<http::Response> ipc(const std::string& base, const std::string& token, const std::string& command,
                                     const std::string& body = "{}",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/ipc/" + command;
    req.headers = {{"X-Zembra-Bridge", token}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = timeout;
    return http::send(req);
  }
};

}  // namespace zembra::test
