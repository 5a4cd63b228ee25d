// The real program on a fresh home folder: headless start, encrypted database, backend service up.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/process.h"
#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace http = zembra::platform::http;
namespace proc = zembra::platform::process;
using zembra::test::read_file;
using zembra::test::Program;
using zembra::test::TempDir;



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
  ASSERT_EQ(secret->status, 200) << secret->body;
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

  // A normal end stops the backend service it started. (The sanitizer build's end takes longer: the leak
  // check at exit scans the whole heap, so the grace before SIGKILL is stretched there as everywhere else.)
  auto exit = p.child->stop(std::chrono::seconds(10) * zembra::test::kSanitizerSlowdown);
  EXPECT_EQ(exit.code, std::optional<int>(0)) << "signal " << exit.signal.value_or(0) << "\n" << p.errors();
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
