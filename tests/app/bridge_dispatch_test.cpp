// A few commands through the real bridge on a loopback socket: HTTP request in, settled reply out.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands.h"
#include "dispatch_harness.h"
#include "ui_host/app_config.h"
#include "ui_host/asset_fixture.h"
#include "ui_host/bridge.h"

namespace zembra::main {
namespace {

TEST(BridgeDispatch, CommandsAnswerThroughTheBridge) {
  test::DispatchHarness h;
  register_all_commands(h.d());
  test::AssetFixture fixture{{{"/index.html", "<html></html>"}}, {}, {}, {}};
  ui_host::AssetBundle bundle{fixture.table(), std::string(app_config::kContentSecurityPolicy)};
  ui_host::AccessTable acl = ui_host::build_access_table();
  std::string token = ui_host::new_bridge_token();
  ui_host::Bridge bridge(bundle, acl, ui_host::PlatformServices{},
                         [&h](std::string command, nlohmann::json args,
                              std::function<void(Result<nlohmann::json>)> reply) {
                           h.d().invoke(std::move(command), std::move(args), std::move(reply));
                         },
                         token);
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error().message;
  httplib::Client client("127.0.0.1", *port);
  const httplib::Headers auth = {{"X-Zembra-Bridge", token}};
  struct Case {
    const char* path;
    const char* body;
    int status;
    nlohmann::json reply;
  } cases[] = {
      {"/ipc/greet", R"({"name":"Ada"})", 200, "Hello, Ada! You are running ZEMBRA AI."},
      {"/ipc/greet", R"({"name":7})", 400,
       "invalid args `name` for command `greet`: invalid type: integer `7`, expected a string"},
      {"/ipc/Greet", "{}", 400, "Command Greet not found"},
      {"/ipc/connect_direct_ip", R"({"ip":"10.0.0.2","port":70000})", 400,
       "invalid args `port` for command `connect_direct_ip`: invalid value: integer `70000`, expected u16"},
      {"/ipc/get_setup_status", "{}", 400,
       "state not managed for field `state` on command `get_setup_status`. You must call `.manage()` before using "
       "this command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Post(c.path, auth, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false), c.reply) << res->body;
  }
  auto secret = client.Post("/ipc/get_local_secret", auth, "{}", "application/json");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->status, 200);
  EXPECT_EQ(nlohmann::json::parse(secret->body, nullptr, false).get<std::string>().size(), 64u);
  bridge.stop();
}

}  // namespace
}  // namespace zembra::main
