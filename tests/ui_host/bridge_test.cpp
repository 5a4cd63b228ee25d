// The bridge on a real loopback socket: authentication, command replies, plugin commands, events, assets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "asset_fixture.h"
#include "fake_app.h"
#include "platform/log.h"
#include "ui_host/app_config.h"
#include "ui_host/bridge.h"

namespace zembra::ui_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets its own bridge on a loopback port, an HTTP client for it and a fake application.
// The handler given to the bridge stands in for the program's commands: it notes every call in
// seen, then picks its reply by command name. Tests can therefore check both what went over HTTP
// and what reached the handler.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformServices services;
    services.app = &app;
    services.plugins = {"shell"};
    services.open_target = [](const std::string&) -> Result<void> { return {}; };
    bridge = std::make_unique<Bridge>(
        bundle, acl, std::move(services),
        [this](std::string command, CallPayload payload, TextReply reply) {
          // Noted before any reply is chosen, so failing and unknown commands count too. An empty
          // list proves that the bridge turned the request away before the handler.
          seen.emplace_back(command, payload.json);
          const json& args = payload.json;
          if (command == "greet") {
            // json::value() throws on anything but an object, so the type is checked first. The
            // bodies "[1,2]" and "7" both give the name "?".
            std::string name = args.is_object() ? args.value("name", std::string("?")) : "?";
            reply(json("Hello, " + name + "! You are running ZEMBRA AI.").dump());
          } else if (command == "fails") {
            reply(fail("AUTH_REQUIRED: unlock first"));
          } else if (command == "later") {
            // The handler returns before the answer exists, so the thread holds its own copy of
            // reply. The request must stay open for about 50 ms until that copy is called.
            std::thread([reply] {
              std::this_thread::sleep_for(50ms);
              reply(std::string(R"({"done":true})"));
            }).detach();
          } else if (command == "exact") {
            // Text written by the command: key order and number spelling reach the UI unchanged.
            reply(std::string(R"({"zeta":1,"alpha":0.1,"f32":0.30000001})"));
          } else if (command == "bytes") {
            reply(json({{"bytes", payload.bytes}, {"size", payload.raw.size()}}).dump());
          } else if (command == "not_utf8") {
            // The byte 0xff cannot occur in UTF-8, and JSON text must be UTF-8. The test expects
            // the bridge to put U+FFFD (ef bf bd) in its place.
            reply(fail("bad \xff byte"));
          } else {
            reply(fail("Command " + command + " not found"));
          }
        },
        token);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // client and host() use the port that was really bound.
    auto port = bridge->start(0);
    ASSERT_TRUE(port) << port.error().message;
    client = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  httplib::Headers auth() const { return {{"X-Zembra-Bridge", token}}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }

  // The page carries an inline script and its own script source, while the source for y() belongs
  // to the whole bundle. The policy test relies on that split.
  test::AssetFixture fixture{{{"/index.html", "<html><script>x()</script></html>"}, {"/app.js", "y()"}},
                             {},
                             {{"/index.html", {test::csp_source("x()")}}},
                             {test::csp_source("y()")}};
  AssetBundle bundle{fixture.table(), std::string(app_config::kContentSecurityPolicy)};
  AccessTable acl = build_access_table();
  test::FakeApp app;
  std::string token = new_bridge_token();
  std::vector<std::pair<std::string, json>> seen;
  // Members are destroyed in reverse order, so the client and then the bridge go before seen, app,
  // acl and bundle. Keep the bridge below them: its handler captures this and writes to seen.
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(BridgeTest, TokensAreFreshHexEachTime) {
  auto a = new_bridge_token();
  auto b = new_bridge_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The token sits in the URL fragment, which a browser keeps to itself and does not send with the
  // page request.
  EXPECT_EQ(bridge->ui_url(), "http://" + host() + "/#bridge=" + token);
}

TEST_F(BridgeTest, RefusesRequestsThatAreNotFromTheUi) {
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(bridge->port());
  // The first two rows are accepted; the later ones spoil the token, the Origin or the Host. The
  // wrong token has the full 64 characters and the prefix has 63, so neither a length check nor a
  // prefix comparison would be enough. Even localhost is refused as a name for 127.0.0.1.
  const std::vector<Case> cases = {
      {"token", {{"X-Zembra-Bridge", token}}, 200},
      {"token and own origin", {{"X-Zembra-Bridge", token}, {"Origin", "http://" + host()}}, 200},
      {"no token", {}, 403},
      {"empty token", {{"X-Zembra-Bridge", ""}}, 403},
      {"wrong token", {{"X-Zembra-Bridge", std::string(64, '0')}}, 403},
      {"token prefix", {{"X-Zembra-Bridge", token.substr(0, 63)}}, 403},
      {"token in the query only", {}, 403},
      {"foreign origin", {{"X-Zembra-Bridge", token}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"X-Zembra-Bridge", token}, {"Origin", "null"}}, 403},
      {"localhost origin", {{"X-Zembra-Bridge", token}, {"Origin", "http://localhost:" + port}}, 403},
      {"rebound host", {{"X-Zembra-Bridge", token}, {"Host", "evil.example:" + port}}, 403},
      {"localhost host", {{"X-Zembra-Bridge", token}, {"Host", "localhost:" + port}}, 403},
      {"other port", {{"X-Zembra-Bridge", token}, {"Host", "127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    seen.clear();
    // The query carries the real token, yet the command is refused: commands take it from the
    // header only, unlike the event stream.
    std::string path = std::string("/ipc/greet") + (std::string(c.what) == "token in the query only" ? "?bridge=" + token : "");
    auto res = client->Post(path.c_str(), c.headers, R"({"name":"Ada"})", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(seen.size(), c.status == 200 ? 1u : 0u) << c.what << ": nothing runs for a refused request";
  }
  // Event streams take the token from the query, so this one is well formed, of full length and
  // still wrong.
  auto events = client->Get(("/events?bridge=" + std::string(64, 'f')).c_str());
  EXPECT_EQ(events->status, 403);
  // The page itself needs no token, but its Host header is checked all the same.
  auto foreign_page = client->Get("/", {{"Host", "evil.example"}});
  EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(BridgeTest, RepliesWithTheResultOrTheErrorTextAsJson) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    // Replies are compared as JSON values: a plain string stands for a JSON string, the nested
    // braces for an object, and nullptr for the null that a command without a result returns.
    json reply;
  };
  // In the paths %3A is a colon and %7C a bar, so plugin%3Awindow%7Cminimize arrives as
  // plugin:window|minimize; one row sends the name unescaped to show that both forms work. Program
  // commands accept an empty body or any JSON value, while plugin commands insist on an object.
  // Names are case-sensitive, as the Greet row shows.
  const std::vector<Case> cases = {
      {"/ipc/greet", R"({"name":"Ada"})", 200, "Hello, Ada! You are running ZEMBRA AI."},
      {"/ipc/greet", "", 200, "Hello, ?! You are running ZEMBRA AI."},
      {"/ipc/fails", "{}", 400, "AUTH_REQUIRED: unlock first"},
      {"/ipc/later", "{}", 200, {{"done", true}}},
      {"/ipc/Greet", "{}", 400, "Command Greet not found"},
      // A body that is JSON but not an object reaches the command, which decides (the dispatcher's rules).
      {"/ipc/greet", "[1,2]", 200, "Hello, ?! You are running ZEMBRA AI."},
      {"/ipc/greet", "7", 200, "Hello, ?! You are running ZEMBRA AI."},
      {"/ipc/greet", "{not json", 400, "invalid args for command greet: the body is not JSON text"},
      {"/ipc/plugin%3Awindow%7Cminimize", "[1]", 400,
       "invalid args for command plugin:window|minimize: the body must be a JSON object"},
      {"/ipc/not_utf8", "{}", 400, "bad \xef\xbf\xbd byte"},
      {"/ipc/plugin%3Awindow%7Cset_title", "{}", 400, "Command plugin:window|set_title not allowed by ACL"},
      {"/ipc/plugin:window|start_dragging", "{}", 400, "Command plugin:window|start_dragging not allowed by ACL"},
      {"/ipc/plugin%3Awindow%7Cminimize", "{}", 200, nullptr},
      {"/ipc/plugin%3Aapp%7Cversion", "{}", 200, "0.1.8"},
      {"/ipc/plugin%3Ashell%7Cspawn", R"({"program":"sh"})", 400, "Scoped command sh not found"},
      {"/ipc/plugin%3Adialog%7Copen", "{}", 400, "Command plugin:dialog|open not found"},
  };
  for (const auto& c : cases) {
    auto res = client->Post(c.path.c_str(), auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Parsing first makes key order and spacing irrelevant here; the exact command below covers
    // the raw bytes.
    EXPECT_EQ(json::parse(res->body), c.reply) << c.path << " " << c.body;
  }
  // The program's replies go out as the command wrote them, byte for byte.
  auto exact = client->Post("/ipc/exact", auth(), "{}", "application/json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  // Parsing and dumping again would sort the keys and put alpha before zeta, so this comparison
  // fails if the bridge rebuilds the text.
  EXPECT_EQ(exact->body, R"({"zeta":1,"alpha":0.1,"f32":0.30000001})");
  // A byte body reaches the command as bytes.
  auto bytes = client->Post("/ipc/bytes", auth(), std::string("\x00\x01\x02", 3), "application/octet-stream");
  ASSERT_TRUE(bytes);
  // The body starts with a zero byte, so a size of 3 also shows that it is not cut off like a C
  // string.
  EXPECT_EQ(bytes->body, R"({"bytes":true,"size":3})");
  // Plugin commands never reach the program's handler.
  for (const auto& [command, args] : seen) EXPECT_FALSE(command.starts_with("plugin:")) << command;
  // Two minimize requests were sent, but the one with the body "[1]" was refused before it touched
  // the window, which leaves one call.
  EXPECT_EQ(app.window->calls(), std::vector<std::string>{"minimize"});
}

// Uses a second bridge with a handler of its own, since the fixture's handler replies once and
// does not throw.
TEST_F(BridgeTest, HandlerRepliesOnlyOnceAndExceptionsBecomeErrors) {
  PlatformServices services;
  Bridge twice(bundle, acl, std::move(services),
               [](std::string command, CallPayload, TextReply reply) {
                 if (command == "throws") throw std::runtime_error("boom");
                 reply(std::string("1"));
                 // The first reply settles the request, so this one must have no effect and the
                 // client sees "1".
                 reply(std::string("2"));
               },
               token);
  auto port = twice.start(0);
  ASSERT_TRUE(port);
  httplib::Client c("127.0.0.1", *port);
  auto res = c.Post("/ipc/twice", auth(), "{}", "application/json");
  EXPECT_EQ(res->body, "1");
  res = c.Post("/ipc/throws", auth(), "{}", "application/json");
  EXPECT_EQ(res->status, 400);
  // The client learns which command failed but not the exception's text: "boom" does not appear in
  // the reply.
  EXPECT_EQ(json::parse(res->body), "command throws failed");
}

TEST_F(BridgeTest, EventsReachEveryOpenStreamInOrder) {
  // Collects one stream until the wanted number of events has begun, then hands over all the text.
  // The count is redone over the whole text for each chunk, because a chunk may end in the middle
  // of an event.
  auto read_events = [&](std::promise<std::string>& out, int wanted) {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(10, 0);
    std::string data;
    int count = 0;
    c.Get(("/events?bridge=" + token).c_str(), [&](const char* d, size_t n) {
      data.append(d, n);
      count = 0;
      // A blank line followed by "event:" marks each event after the first, and the check below
      // adds the one at the very start. Three events thus give two matches plus one.
      for (std::size_t pos = 0; (pos = data.find("\n\nevent:", pos)) != std::string::npos; ++pos) ++count;
      if (data.starts_with("event:")) ++count;
      if (count >= wanted) {
        out.set_value(data);
        // Returning false makes httplib drop the connection, which ends the reader's thread.
        return false;
      }
      return true;
    });
  };
  std::promise<std::string> p1, p2;
  std::thread t1([&] { read_events(p1, 3); });
  std::thread t2([&] { read_events(p2, 3); });
  // Both streams must be registered before anything is emitted, or a late one could miss the first
  // event. The wait lasts at most about two seconds.
  for (int i = 0; i < 200 && bridge->subscriber_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge->subscriber_count(), 2u);
  bridge->emit_text("setup-status", R"({"phase":"preparing","detail":"Preparing…"})", true);
  // emit_all turns the value into JSON, so the newline becomes the two characters \n and the event
  // stays on one data line.
  bridge->emit_all("chat-token", "line one\nline two");
  // emit_text sends the text as given. Its real newlines would break the stream format, so each of
  // the three lines gets its own "data:" prefix.
  bridge->emit_text("multi-line", "{\n\"a\": 1\n}", false);
  for (auto* p : {&p1, &p2}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::string text = f.get();
    EXPECT_NE(text.find("event: setup-status\ndata: {\"phase\":\"preparing\",\"detail\":\"Preparing…\"}\n\n"
                        "event: chat-token\ndata: \"line one\\nline two\"\n\n"
                        "event: multi-line\ndata: {\ndata: \"a\": 1\ndata: }\n\n"),
              std::string::npos)
        << text;
  }
  t1.join();
  t2.join();
  for (int i = 0; i < 200 && bridge->subscriber_count() > 0; ++i) {
    bridge->emit("ping", nullptr);  // a closed stream is noticed on the next write
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bridge->subscriber_count(), 0u);
}

TEST_F(BridgeTest, ServesTheBundleWithThePolicyAndNeverLogsTheToken) {
  log::Capture capture("trace");
  // The bundle has no /chat, so the start page is served for the path, with the query ignored.
  auto page = client->Get("/chat?x=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html><script>x()</script></html>");
  std::string policy(app_config::kContentSecurityPolicy);
  // The last character of the policy is dropped so that the script-src part can be joined with ";
  // ". The bundle's script source comes first, then the page's own.
  policy.pop_back();
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            policy + "; script-src 'self' " + test::csp_source("y()") + " " + test::csp_source("x()"));
  auto script = client->Get("/app.js");
  EXPECT_EQ(script->body, "y()");
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Accepted, failing and refused requests all run under trace logging, so the token search below
  // covers each of these paths.
  client->Post("/ipc/greet", auth(), "{}", "application/json");
  client->Post("/ipc/fails", auth(), "{}", "application/json");
  client->Post("/ipc/greet", {{"X-Zembra-Bridge", "wrong"}}, "{}", "application/json");
  client->Get(("/events?bridge=" + token.substr(1)).c_str());
  for (const auto& r : capture.records()) EXPECT_EQ(r.line.find(token), std::string::npos) << r.line;
}

TEST_F(BridgeTest, StopEndsOpenEventStreams) {
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", bridge->port());
    // The reader always asks for more, so only the bridge can end the stream. If stop() left it
    // open, the join below would not return.
    c.Get(("/events?bridge=" + token).c_str(), [](const char*, size_t) { return true; });
  });
  for (int i = 0; i < 200 && bridge->subscriber_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  auto started = std::chrono::steady_clock::now();
  bridge->stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BridgeStart, FailsWhenThePortIsTaken) {
  test::AssetFixture fixture{{{"/index.html", "x"}}, {}, {}, {}};
  AssetBundle bundle{fixture.table(), ""};
  AccessTable acl = build_access_table();
  // No request is ever sent, so empty services and a null handler are enough.
  Bridge first(bundle, acl, {}, nullptr, new_bridge_token());
  auto port = first.start(0);
  ASSERT_TRUE(port);
  Bridge second(bundle, acl, {}, nullptr, new_bridge_token());
  // The first bridge still listens on this port. Asking for a fixed port must give an error, not a
  // quiet move to another one.
  auto again = second.start(*port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UI_HOST_BIND: cannot listen on 127.0.0.1:" + std::to_string(*port));
}

}  // namespace
}  // namespace zembra::ui_host
