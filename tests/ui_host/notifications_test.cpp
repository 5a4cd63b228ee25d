// Desktop notifications against a private session bus with a stand-in notification service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/notification_bus.h"
#include "support/test_env.h"
#include "ui_host/desktop_notifications.h"
#include "ui_host/platform_commands.h"

namespace zembra::ui_host {
namespace {

using nlohmann::json;

// The body is escaped only if the service says that it reads markup. Otherwise the user would see
// the entities themselves, such as &lt; in place of a bracket.
TEST(DesktopNotificationsTest, NotifyReachesTheServiceEscapingMarkupOnlyWhereItIsRead) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::string hostile = "<img src=x onerror=alert(1)> & <b>bold</b>";
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"body", "body-markup"}, "&lt;img src=x onerror=alert(1)&gt; &amp; &lt;b&gt;bold&lt;/b&gt;"},
      {{"body"}, hostile},
  };
  for (const auto& c : cases) {
    // Each round has its own service and its own client, so the capabilities of one case cannot
    // carry over into the next.
    test::NotificationStandIn service(bus.address(), c.capabilities);
    ASSERT_TRUE(service.ready());
    DesktopNotifications notes(bus.address());
    EXPECT_TRUE(notes.available());
    ASSERT_TRUE(notes.notify("Ann <b>", hostile));
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "ZEMBRA OS");
    // The title arrives unchanged in both cases, even where the body is escaped.
    EXPECT_EQ(calls[0].summary, "Ann <b>");
    EXPECT_EQ(calls[0].body, c.body);
  }
}

// Covers two ways of having no service: a working bus on which nobody offers notifications, and an
// address where no bus listens. Both must come back as plain failures.
TEST(DesktopNotificationsTest, WithoutAServicePermissionIsDeniedAndNotifyFails) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  DesktopNotifications on_bus(bus.address());
  EXPECT_FALSE(on_bus.available());
  EXPECT_FALSE(on_bus.notify("t", "b"));
  DesktopNotifications no_bus("unix:path=" + (dir.path() / "nobody-listens").string());
  EXPECT_FALSE(no_bus.available());
  EXPECT_FALSE(no_bus.notify("t", "b"));
}

TEST(DesktopNotificationsTest, PluginCommandsFollowTheService) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  PlatformServices services;
  services.plugins = {"notification"};
  const DesktopNotifications notes(bus.address());
  // The command layer gets functions rather than a fixed answer, so the state of the service can
  // be asked for whenever a command runs.
  services.notifications_available = [&] { return notes.available(); };
  services.notify = [&](const std::string& t, const std::string& b) { return notes.notify(t, b); };
  PlatformCommands commands(services);
  auto run = [&](const char* cmd, const json& args = json::object()) { return commands.invoke(cmd, args, "main"); };

  EXPECT_EQ(*run("plugin:notification|is_permission_granted"), json(false));
  EXPECT_EQ(*run("plugin:notification|permission_state"), json("denied"));
  // Requesting permission prompts nobody here: it reports the same state as permission_state.
  EXPECT_EQ(*run("plugin:notification|request_permission"), json("denied"));
  {
    // The service appears while the commands object already exists. The answers must change
    // without building it again, so an earlier "denied" may not be kept.
    test::NotificationStandIn service(bus.address(), {"body"});
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(*run("plugin:notification|is_permission_granted"), json(true));
    EXPECT_EQ(*run("plugin:notification|permission_state"), json("granted"));
    ASSERT_TRUE(run("plugin:notification|notify", {{"options", {{"title", "Ann"}, {"body", "hello"}}}}));
    // A notification without a title is refused before it reaches the service, which is why the
    // count below stays at one.
    EXPECT_FALSE(run("plugin:notification|notify", {{"options", {{"body", "no title"}}}}));
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_EQ(service.calls()[0].body, "hello");
  }
  EXPECT_EQ(*run("plugin:notification|is_permission_granted"), json(false));
}

}  // namespace
}  // namespace zembra::ui_host
