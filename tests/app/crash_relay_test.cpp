// The crash relay against a loopback stand-in of the backend service.
#include "app/crash_relay.h"

#include <gtest/gtest.h>

#include "support/stub_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::ScopedEnv;
using zembra::test::StubServer;
using zembra::test::TempDir;
using zembra::test::write_file;

namespace {

struct Folder {
  TempDir dir;
  Folder() {
    write_file(dir / "crash-1.json", R"({"kind":"native_panic","message":"a"})");
    write_file(dir / "crash-2.json", R"({"kind":"native_panic","message":"b"})");
    write_file(dir / "crash-3.JSON", "upper-case extension");
    write_file(dir / "notes.txt", "other file");
    write_file(dir / "crash-4.json", std::string("\xff\xfe not utf-8"));
  }
  bool has(const char* name) { return fs::exists(dir / name); }
};

zembra::crash::RelayOptions options(const fs::path& dir, std::optional<std::string> setting) {
  zembra::crash::RelayOptions o;
  o.crash_dir = dir;
  o.read_setting = [setting](std::string_view) { return setting; };
  o.local_secret = std::string(64, 'f');
  o.service_wait = std::chrono::milliseconds(0);
  return o;
}

}  // namespace

TEST(CrashRelay, ReportingOffDeletesReportsUnsent) {
  for (std::optional<std::string> setting : {std::optional<std::string>{}, std::optional<std::string>{"True"},
                                             std::optional<std::string>{"1"}}) {
    StubServer server;
    server.on("GET", "/status", {.status = 200});
    ScopedEnv env("BACKEND_URL", server.url());
    Folder f;
    zembra::crash::relay_crash_reports(options(f.dir.path(), setting));
    EXPECT_EQ(server.count("/api/system/crash-relay"), 0u);
    EXPECT_FALSE(f.has("crash-1.json"));
    EXPECT_FALSE(f.has("crash-4.json"));
    EXPECT_TRUE(f.has("crash-3.JSON"));
    EXPECT_TRUE(f.has("notes.txt"));
  }
}

TEST(CrashRelay, AcceptedReportsAreDeletedRefusedOnesKept) {
  StubServer server;
  server.on("GET", "/status", {.status = 200});
  server.on_call("POST", "/api/system/crash-relay", [](const zembra::test::StubRequest& r) {
    zembra::test::StubReply reply;
    reply.status = r.body.find("\"a\"") != std::string::npos ? 202 : 500;
    return reply;
  });
  ScopedEnv env("BACKEND_URL", server.url());
  Folder f;
  zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  auto posts = server.requests();
  size_t relayed = 0;
  for (const auto& r : posts) {
    if (r.path != "/api/system/crash-relay") continue;
    ++relayed;
    EXPECT_EQ(r.header("x-zembra-local"), std::string(64, 'f'));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(relayed, 2u);  // the two UTF-8 reports; the others are not sent
  EXPECT_FALSE(f.has("crash-1.json"));  // accepted
  EXPECT_TRUE(f.has("crash-2.json"));   // refused: kept for the next start
  EXPECT_FALSE(f.has("crash-4.json"));  // not UTF-8: never sendable
  EXPECT_TRUE(f.has("crash-3.JSON"));
}

TEST(CrashRelay, ServiceDownKeepsEveryReport) {
  ScopedEnv env("BACKEND_URL", "http://127.0.0.1:1");
  Folder f;
  zembra::crash::relay_crash_reports(options(f.dir.path(), "true"));
  EXPECT_TRUE(f.has("crash-1.json"));
  EXPECT_TRUE(f.has("crash-2.json"));
}
