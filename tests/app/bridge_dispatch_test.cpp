// A few commands through the real bridge on a loopback socket: HTTP request in, settled reply out.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/setup_status.h"
#include "db/pool.h"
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
                         [&h](std::string command, ui_host::CallPayload payload, ui_host::TextReply reply) {
                           // Bytes and JSON stay separate kinds of payload. The dispatcher words
                           // its error differently for bytes, as the last row of the table
                           // expects.
                           Payload p = payload.bytes ? Payload(RawBytes{{payload.raw.begin(), payload.raw.end()}})
                                                     : Payload(std::move(payload.json));
                           // The reply object moves along with the call, so the dispatcher settles
                           // the HTTP answer itself.
                           h.d().invoke_text(std::move(command), std::move(p), std::move(reply));
                         },
                         token);
  // Port 0 lets the system pick a free port, and start() returns the one chosen.
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error().message;
  httplib::Client client("127.0.0.1", *port);
  const httplib::Headers auth = {{"X-Zembra-Bridge", token}};
  // Replies are compared as JSON values. The rows cover a wrong type, a command name in the wrong
  // case, a number above the u16 limit of 65535 and payloads that are not objects.
  struct Case {
    const char* path;
    std::string body;
    int status;
    nlohmann::json reply;
    const char* content_type = "application/json";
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
      // A payload that is not an object has no members: a command without JSON arguments runs, the others
      // report their first required key missing.
      {"/ipc/greet", "[\"Ada\"]", 400,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"/ipc/greet", "\"Ada\"", 400,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"/ipc/greet", "null", 400, "invalid args `name` for command `greet`: command greet missing required key name"},
      {"/ipc/greet", std::string("\x01\x02", 2), 400,
       "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a "
       "bytes payload",
       "application/octet-stream"},
  };
  // The table has to run before any state is managed below: its get_setup_status row expects the
  // "state not managed" error, which disappears once SetupStatus is registered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Post(c.path, auth, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // With exceptions off, a body that is not JSON parses to a discarded value. That equals no
    // expected reply, so the check fails and prints the body.
    EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false), c.reply) << res->body;
  }
  // The secret needs the session's state: an unlocked session answers it.
  auto app = std::make_shared<AppState>();
  governor::set_session(*app->governor);
  h.state.manage(app);
  h.state.manage(std::make_shared<db::DbPool>());
  // The command takes no JSON arguments, so an object, an array, a number, null and a string must
  // all get the same kind of answer.
  for (const std::string body : {"{}", "[1,2]", "7", "null", "\"x\""}) {
    auto secret = client.Post("/ipc/get_local_secret", auth, body, "application/json");
    ASSERT_TRUE(secret) << body;
    EXPECT_EQ(secret->status, 200) << body;
    EXPECT_EQ(nlohmann::json::parse(secret->body, nullptr, false).get<std::string>().size(), 64u) << body;
  }
  // The reply's text is the one the command wrote: "phase" before "detail".
  h.state.manage(std::make_shared<SetupStatus>());
  auto status = client.Post("/ipc/get_setup_status", auth, "[]", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Compares the raw text, because parsing would lose the order. A default nlohmann object sorts
  // its keys, so writing the reply out again from one would put "detail" first.
  EXPECT_EQ(status->body, R"({"phase":"preparing","detail":"Preparing…"})");
  // The bridge's handler refers to the harness by reference, so serving ends while the harness
  // still exists.
  bridge.stop();
}

}  // namespace
}  // namespace zembra::main
