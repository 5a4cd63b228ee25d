#pragma once
// The real program started headless on a fresh home folder, and calls through its bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace zembra::test {

namespace http = platform::http;
namespace proc = platform::process;


inline int free_port() {
  // A port from the ephemeral range unlikely to be in use; the program fails loudly if it is.
  return 20000 + static_cast<int>(::getpid() % 20000);
}

struct Program {
  TempDir home;
  std::unique_ptr<proc::Child> child;
  std::mutex mu;
  std::string ui_line;
  int backend_port = free_port();

  Program() {
    for (auto d : {".local/share", ".config", "run"}) std::filesystem::create_directories(home / d);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    proc::Launch launch;
    launch.program = zembra::test::build_dir() / "zembra-desktop";
    launch.args = {"--headless"};
    launch.env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / ".local/share").string()},
                {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"ZEMBRA_CREDENTIAL_STORE", "file"},
                {"ZEMBRA_BACKEND_PORT", std::to_string(backend_port)},
                {"BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend_port)},
                {"OLLAMA_HOST", "http://127.0.0.1:9"},
                {"ZEMBRA_MODEL_DIR", (zembra::test::build_dir() / "test-fixtures" / "embed").string()},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}};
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
                                     const std::string& body = "{}") {
    http::Request req;
    req.method = "POST";
    req.url = base + "/ipc/" + command;
    req.headers = {{"X-Zembra-Bridge", token}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    return http::send(req);
  }
};

}  // namespace zembra::test
