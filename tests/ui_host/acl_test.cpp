// The window's access table and the platform commands behind it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_env.h"

#include "fake_app.h"
#include "ui_host/acl.h"
#include "ui_host/platform_commands.h"

namespace zembra::ui_host {
namespace {

using nlohmann::json;

TEST(AccessTable, HoldsTheGrantedCommandsAndOneExecuteScope) {
  AccessTable table = build_access_table();
  // The total is pinned, so granting or withdrawing a command means changing this number, and also
  // the 125 that the GeneratedContext test expects of the context's own table.
  EXPECT_EQ(table.size(), 125u);
  // at() throws for a missing key, so the test fails here instead of going on with a grant that
  // does not exist.
  const auto& execute = table.grants().at("plugin:shell|execute");
  EXPECT_EQ(execute.scope, 1);
  for (const auto& [key, grant] : table.grants()) {
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key;
    if (key != "plugin:shell|execute") {
      // The execute key, pinned to scope 1 above, is left out of this check; the other 124 grants
      // must carry no scope.
      EXPECT_FALSE(grant.scope) << key;
    }
  }
  // The size is asserted first because the lines below use fixed positions: entry 0 is npm,
  // without a cmd, and entries 1 to 3 are sidecars.
  ASSERT_EQ(table.execute_scope().size(), 4u);
  EXPECT_EQ(table.execute_scope()[0].name, "npm");
  EXPECT_FALSE(table.execute_scope()[0].cmd);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(table.execute_scope()[i].sidecar, true);
}

TEST(AccessTable, AdmitsOrRefusesByNameWindowAndOrigin) {
  AccessTable table = build_access_table();
  struct Case {
    std::string command;
    std::string window;
    RequestOrigin origin;
    bool allowed;
  };
  // The refusals mostly change one thing about an admitted call. The minimize command passes from
  // main and Local, but fails from window "other", from a Remote origin, or spelled "Minimize". A
  // command without the plugin prefix follows a looser rule: get_setup_status passes from "other"
  // too, and only the Remote origin stops it.
  const std::vector<Case> cases = {
      {"plugin:window|toggle_maximize", "main", RequestOrigin::Local, true},
      {"plugin:window|minimize", "main", RequestOrigin::Local, true},
      {"plugin:window|close", "main", RequestOrigin::Local, true},
      {"plugin:app|version", "main", RequestOrigin::Local, true},
      {"plugin:event|listen", "main", RequestOrigin::Local, true},
      {"plugin:dialog|open", "main", RequestOrigin::Local, true},
      {"plugin:shell|open", "main", RequestOrigin::Local, true},
      {"plugin:shell|spawn", "main", RequestOrigin::Local, true},
      {"plugin:notification|is_permission_granted", "main", RequestOrigin::Local, true},
      {"plugin:window|set_title", "main", RequestOrigin::Local, false},
      {"plugin:window|start_dragging", "main", RequestOrigin::Local, false},
      {"plugin:window|unmaximize", "main", RequestOrigin::Local, false},
      {"plugin:window|create", "main", RequestOrigin::Local, false},
      {"plugin:window|Minimize", "main", RequestOrigin::Local, false},
      {"plugin:window|minimize", "other", RequestOrigin::Local, false},
      {"plugin:window|minimize", "main", RequestOrigin::Remote, false},
      {"plugin:process|exit", "main", RequestOrigin::Local, false},
      {"get_setup_status", "main", RequestOrigin::Local, true},
      {"get_setup_status", "other", RequestOrigin::Local, true},
      {"get_setup_status", "main", RequestOrigin::Remote, false},
  };
  for (const auto& c : cases) {
    auto r = table.check(c.command, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
    if (!c.allowed) {
      // The text is the same whether the name, the window or the origin caused the refusal, so a
      // caller cannot tell from it which of them failed.
      EXPECT_EQ(r.error().message, "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessTable, RefusesEveryFileSystemCommand) {
  AccessTable table = build_access_table();
  for (const char* cmd : {"read_file", "read_text_file", "write_file", "write_text_file", "read_dir", "mkdir",
                          "remove", "rename", "copy_file", "exists", "stat", "lstat", "open", "truncate", "watch"}) {
    std::string name = std::string("plugin:fs|") + cmd;
    EXPECT_FALSE(table.check(name, "main", RequestOrigin::Local)) << name;
  }
  // The names above are only samples. Walking the grants also rules out a file system command that
  // the list does not mention.
  for (const auto& [key, grant] : table.grants()) EXPECT_FALSE(key.starts_with("plugin:fs|")) << key;
}

TEST(ShellOpenRule, AdmitsWebMailAndPhoneTargetsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/path?q=1", true},
      {"http://localhost:4003/x", true},
      {"mailto:someone@example.com", true},
      {"tel:+123", false},  // \w must follow the scheme
      {"tel:0123", true},
      {"https://", false},
      {"https://a", false},  // at least one character after the first word character
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/file", false},
      {"", false},
  };
  for (const auto& [target, ok] : cases) EXPECT_EQ(shell_open_target_allowed(target), ok) << target;
}

// Runs platform commands against a fake app and records their outside effects: targets that would
// be opened go to `opened`, events to `emitted`. A test changes `services` or `app` first and then
// calls run().
class PlatformCommandsTest : public ::testing::Test {
 protected:
  PlatformCommandsTest() {
    services.app = &app;
    // The tests also reach the window, app, event and path modules, which are absent here, so
    // those do not depend on this set. Dialog does: taking it out makes its commands unknown.
    services.plugins = {"shell", "dialog", "notification", "fs", "updater"};
    // Reports success without starting a handler, so a test proves a refusal by the target being
    // absent from `opened`.
    services.open_target = [this](const std::string& t) -> Result<void> {
      opened.push_back(t);
      return {};
    };
    services.emit = [this](const std::string& e, const json& p) { emitted.emplace_back(e, p); };
  }
  Result<json> run(const std::string& cmd, const json& args = json::object()) {
    // A new object is built for each call, so a change to `services` between two runs takes effect
    // in the second. A test that needs several calls on one object must create it itself.
    PlatformCommands commands(services);
    return commands.invoke(cmd, args, "main");
  }

  // Declared before `services`, which holds a pointer to it, so that the app is destroyed after
  // its user.
  test::FakeApp app;
  PlatformServices services;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, json>> emitted;
};

TEST_F(PlatformCommandsTest, WindowControlsReachTheWindow) {
  for (const char* cmd : {"minimize", "toggle_maximize", "close", "maximize", "hide", "show", "set_focus"}) {
    auto r = run(std::string("plugin:window|") + cmd);
    ASSERT_TRUE(r) << cmd << ": " << r.error().message;
    EXPECT_EQ(*r, json(nullptr));
  }
  // The fake's log must match in order as well as in content, which shows that each command made
  // one request, under its own name.
  EXPECT_EQ(app.window->calls(), (std::vector<std::string>{"minimize", "toggle_maximize", "close", "maximize", "hide",
                                                          "show", "set_focus"}));
  EXPECT_EQ(*run("plugin:window|is_maximized"), json(false));
  // With the window still present but refusing, its error text must reach the caller unchanged; a
  // missing window is a different error, tested next.
  app.window->fail_requests = true;
  EXPECT_EQ(run("plugin:window|minimize").error().message, "window request failed");
}

TEST_F(PlatformCommandsTest, WithoutAWindowTheWindowModuleAndDialogsFail) {
  // Only what needs a window may fail now: the window module names the missing label, the dialog
  // fails too, and the version is still answered.
  app.has_window = false;
  EXPECT_EQ(run("plugin:window|minimize").error().message, "window not found: main");
  EXPECT_FALSE(run("plugin:dialog|open"));
  EXPECT_EQ(*run("plugin:app|version"), json("0.1.8"));
}

TEST_F(PlatformCommandsTest, AppEventAndNotificationModules) {
  EXPECT_EQ(*run("plugin:app|name"), json("ZEMBRA"));
  EXPECT_EQ(*run("plugin:app|identifier"), json("com.zembra.desktop"));
  // Both listen calls go to one object, because run() would build a new one for each and the test
  // is about two ids given out by the same instance.
  PlatformCommands commands(services);
  auto first = commands.invoke("plugin:event|listen", {{"event", "setup-status"}}, "main");
  auto second = commands.invoke("plugin:event|listen", {{"event", "chat-token"}}, "main");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(run("plugin:event|listen", json::object()).error().message,
            "invalid args `event` for command `listen`: missing event name");
  // The payload must arrive as the same JSON value, not as text or wrapped together with the event
  // name.
  ASSERT_TRUE(run("plugin:event|emit", {{"event", "x-y"}, {"payload", {{"a", 1}}}}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "x-y");
  EXPECT_EQ(emitted[0].second, json({{"a", 1}}));
  // The fixture leaves this hook unset; the permission answer is taken from it, so the test
  // supplies one that says yes.
  services.notifications_available = [] { return true; };
  EXPECT_EQ(*run("plugin:notification|is_permission_granted"), json(true));
}

TEST_F(PlatformCommandsTest, ShellOpensOnlyAdmittedTargetsAndNeverStartsPrograms) {
  ASSERT_TRUE(run("plugin:shell|open", {{"path", "https://example.com"}}));
  ASSERT_TRUE(run("plugin:shell|open", {{"path", "mailto:a@b.c"}}));
  auto refused = run("plugin:shell|open", {{"path", "/home/user/secret.pdf"}});
  ASSERT_FALSE(refused);
  // The refusal quotes the pattern. No file rule is set in this test, so a local path has no other
  // way to be admitted.
  EXPECT_NE(refused.error().message.find(std::string(kShellOpenPattern)), std::string::npos);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com", "mailto:a@b.c"}));
  // Being granted in the access table is not enough: spawn and execute are both granted there, yet
  // each ends here with an error of its own.
  EXPECT_EQ(run("plugin:shell|spawn", {{"program", "llama-server"}}).error().message,
            "Scoped command llama-server not found");
  EXPECT_EQ(run("plugin:shell|execute", {{"program", "zembra-backend"}}).error().message,
            "The shell scope `command` value is required.");
}

TEST_F(PlatformCommandsTest, ShellOpensALocalFileOnlyWhenTheFileRuleAdmitsIt) {
  std::vector<std::string> asked;
  // The rule returns the path to open, which may differ from the one requested. Here link.pdf is
  // answered with real.pdf, and `opened` below must hold real.pdf; opening the requested name
  // would bypass the path that the rule approved.
  services.admit_local_file = [&](const std::string& t) -> Result<std::string> {
    asked.push_back(t);
    if (t == "/vault/link.pdf") return std::string("/vault/real.pdf");
    return fail("the file lies outside every vault folder");
  };
  ASSERT_TRUE(run("plugin:shell|open", {{"path", "/vault/link.pdf"}}));
  auto refused = run("plugin:shell|open", {{"path", "/etc/passwd"}});
  ASSERT_FALSE(refused);
  // The refusal keeps the shell module's own text, whatever the file rule's reason.
  EXPECT_EQ(refused.error().message, fmt::format("open target refused: it must match the pattern {}", kShellOpenPattern));
  // Web addresses never reach the file rule.
  ASSERT_TRUE(run("plugin:shell|open", {{"path", "https://example.com/a"}}));
  // Two questions for three requests: the web address matched the pattern and was opened without
  // asking.
  EXPECT_EQ(asked, (std::vector<std::string>{"/vault/link.pdf", "/etc/passwd"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"/vault/real.pdf", "https://example.com/a"}));
}

TEST(OpenOperation, TheTestSettingRecordsTargetsInsteadOfStartingAHandler) {
  test::TempDir dir;
  const auto log = dir / "opened.txt";
  {
    // The block keeps both the choice of the operation and its calls under the setting. The
    // targets are appended one per line, and the space in the first stays as it is.
    test::ScopedEnv env("ZEMBRA_TEST_OPEN_LOG", log.string());
    auto open = default_open_operation();
    ASSERT_TRUE(open("/a/b c.pdf"));
    ASSERT_TRUE(open("https://example.com"));
  }
  EXPECT_EQ(test::read_file(log), "/a/b c.pdf\nhttps://example.com\n");
  // Cleared explicitly, so that a value inherited from the environment of the test run cannot
  // select the recording operation again.
  test::ScopedEnv unset("ZEMBRA_TEST_OPEN_LOG", std::nullopt);
  auto open = default_open_operation();
  // target() gives a pointer only if the function object holds exactly this function pointer type,
  // and null for a lambda or another wrapper. This identifies the default handler without calling
  // it and opening something on the machine.
  auto* plain = open.target<Result<void> (*)(const std::string&)>();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(*plain, &open_with_default_handler);
}

TEST_F(PlatformCommandsTest, GrantedButUnhandledOrUnregisteredModulesAreNotFound) {
  EXPECT_EQ(run("plugin:menu|new").error().message, "Command plugin:menu|new not found");
  // The updater is in the fixture's plugin set, so being registered does not make a command known;
  // it also needs a handler.
  EXPECT_EQ(run("plugin:updater|check").error().message, "Command plugin:updater|check not found");
  EXPECT_EQ(run("plugin:window|activity_name").error().message, "Command plugin:window|activity_name not found");
  // The same dialog command is tried without its plugin and then with it as the sole entry, which
  // shows that the set alone decides. With `multiple` false the result is a single string, not an
  // array.
  services.plugins.erase("dialog");
  EXPECT_EQ(run("plugin:dialog|open").error().message, "Command plugin:dialog|open not found");
  services.plugins = {"dialog"};
  auto picked = run("plugin:dialog|open", {{"multiple", false}});
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, json("/home/user/picked.pdf"));
}

TEST_F(PlatformCommandsTest, PathModule) {
  // The given extension is cut from the end of the name, dot included, so report.pdf becomes
  // report; extname below returns its result without the dot.
  EXPECT_EQ(*run("plugin:path|basename", {{"path", "/a/b/report.pdf"}, {"ext", ".pdf"}}), json("report"));
  EXPECT_EQ(*run("plugin:path|dirname", {{"path", "/a/b/report.pdf"}}), json("/a/b"));
  EXPECT_EQ(*run("plugin:path|extname", {{"path", "/a/b/report.pdf"}}), json("pdf"));
  // Joining also resolves the dots: /a, b/../c and d give /a/b/../c/d, where b and .. cancel out,
  // leaving /a/c/d.
  EXPECT_EQ(*run("plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}), json("/a/c/d"));
  EXPECT_EQ(*run("plugin:path|is_absolute", {{"path", "a/b"}}), json(false));
}

}  // namespace
}  // namespace zembra::ui_host
