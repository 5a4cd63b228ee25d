// The real program on a fresh home folder: headless start, encrypted database, backend service up.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace http = zembra::platform::http;
namespace proc = zembra::platform::process;
using zembra::test::read_file;
using zembra::test::TempDir;

namespace {

int free_port() {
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
    for (auto d : {".local/share", ".config", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    proc::Spec spec;
    spec.program = zembra::test::build_dir() / "zembra-desktop";
    spec.args = {"--headless"};
    spec.env = {{"HOME", home.path().string()},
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
    auto c = proc::Child::spawn(std::move(spec), std::move(cb));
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

}  // namespace

TEST(HeadlessStart, FreshHomeOpensEncryptedDatabaseAndStartsTheBackend) {
  if (::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not installed";
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";

  // The setup status follows the backend boot thread until the service has started.
  std::string phase;
  for (int i = 0; i < 200 && phase != "starting"; ++i) {
    auto r = p.ipc(base, token, "get_setup_status");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->status, 200) << r->body;
    phase = nlohmann::json::parse(r->body).value("phase", "");
    ASSERT_NE(phase, "failed") << r->body;
    if (phase != "starting") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(phase, "starting");

  // The backend answers with the per-run secret the UI reads through the bridge, and refuses without it.
  auto secret = p.ipc(base, token, "get_local_secret");
  ASSERT_TRUE(secret.has_value());
  const std::string local = nlohmann::json::parse(secret->body).get<std::string>();
  EXPECT_EQ(local.size(), 64u);
  http::Request status;
  status.url = "http://127.0.0.1:" + std::to_string(p.backend_port) + "/status";
  status.timeout = std::chrono::seconds(5);
  status.headers = {{"x-zembra-local", local}};
  long code = 0;
  for (int i = 0; i < 100 && code != 200; ++i) {
    if (auto r = http::send(status)) code = r->status;
    if (code != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, 200);
  status.headers.clear();
  auto refused = http::send(status);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);

  // The database is encrypted, has its node id, and a call without the token is refused.
  const fs::path db = p.home / ".local/share/com.zembra.desktop/zembra.db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_NE(read_file(db).substr(0, 15), "SQLite format 3");
  auto health = p.ipc(base, token, "get_system_health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(nlohmann::json::parse(health->body).get<std::string>().find("\"status\":"), std::string::npos);
  auto no_token = p.ipc(base, "", "get_setup_status");
  ASSERT_TRUE(no_token.has_value());
  EXPECT_EQ(no_token->status, 403);

  // A normal end stops the backend service it started.
  auto exit = p.child->stop(std::chrono::seconds(10));
  EXPECT_EQ(exit.code, std::optional<int>(0));
  p.child.reset();
  status.headers = {{"x-zembra-local", local}};
  status.timeout = std::chrono::seconds(1);
  bool still_up = true;
  for (int i = 0; i < 50 && still_up; ++i) {
    auto r = http::send(status);
    still_up = r.has_value();
    if (still_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(still_up) << "the backend service outlived the program";
}
