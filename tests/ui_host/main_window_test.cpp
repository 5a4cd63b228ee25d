// Window behaviour of the program: second launch, start-up nudges, close.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/main_window.h"
#include "fake_app.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace zembra::main {
namespace {

using namespace std::chrono_literals;

TEST(FocusMainWindow, FocusesThenUnminimisesAndIgnoresFailures) {
  test::FakeApp app;
  focus_main_window(app, {"--x"}, "/tmp");
  EXPECT_EQ(app.window->calls(), (std::vector<std::string>{"set_focus", "unminimize"}));
  app.window->fail_requests = true;
  focus_main_window(app, {}, "");
  // Two calls from the first round plus two from this one: failed requests are recorded as well.
  EXPECT_EQ(app.window->calls().size(), 4u) << "a failed focus does not stop the unminimize";
  app.has_window = false;
  focus_main_window(app, {}, "");  // no window "main": nothing happens
  EXPECT_EQ(app.window->calls().size(), 4u);
}

TEST(NudgeMainWindow, FocusesAfterEachDelayAndNeverUnminimises) {
  test::FakeApp app;
  std::vector<std::string> timeline;
  // Stands in for the real waiting, so the test takes no time. Each entry also notes how many
  // window calls came before it, which proves the order: "sleep 1500 after 1" means that one focus
  // lay between the first two waits.
  auto sleep = [&](std::chrono::milliseconds d) {
    timeline.push_back("sleep " + std::to_string(d.count()) + " after " + std::to_string(app.window->calls().size()));
  };
  nudge_main_window(app, sleep);
  EXPECT_EQ(timeline, (std::vector<std::string>{"sleep 300 after 0", "sleep 1500 after 1", "sleep 3500 after 2"}));
  EXPECT_EQ(app.window->calls(), (std::vector<std::string>{"set_focus", "set_focus", "set_focus"}));

  test::FakeApp gone;
  gone.has_window = false;
  int sleeps = 0;
  nudge_main_window(gone, [&](std::chrono::milliseconds) { ++sleeps; });
  // A missing window does not cut the sequence short, since it is looked up anew after the waits
  // or simply skipped.
  EXPECT_EQ(sleeps, 3);
  EXPECT_TRUE(gone.window->calls().empty());
}

TEST(OnWindowEvent, CloseStopsTheSidecarsInOrderThenEndsWithZero) {
  test::RecordingWindow window;
  std::vector<std::string> steps;
  // Both actions write to one list, so the order of stops and the final terminate can be compared
  // as a whole.
  CloseActions actions{[&](std::string_view name) { steps.emplace_back(name); },
                       [&](int code) { steps.push_back("terminate " + std::to_string(code)); }};
  // These events must leave the sidecars alone; only a close request ends the program.
  for (auto e : {ui_host::WindowEvent::Focused, ui_host::WindowEvent::Resized, ui_host::WindowEvent::Destroyed}) {
    on_window_event(window, e, actions);
  }
  EXPECT_TRUE(steps.empty());
  on_window_event(window, ui_host::WindowEvent::CloseRequested, actions);
  EXPECT_EQ(steps, (std::vector<std::string>{"zembra-model-server", "llama-server", "zembra-backend", "terminate 0"}));
}

TEST(StopStartedSidecar, KillsOnlyOurOwnChildrenRunningThatSidecar) {
  test::TempDir dir;
  // The links give plain sleep processes the names of a sidecar and of an unrelated program, so no
  // real server is needed.
  std::filesystem::create_symlink("/bin/sleep", dir.path() / "llama-server");
  std::filesystem::create_symlink("/bin/sleep", dir.path() / "ollama-helper");
  auto sidecar = platform::process::Child::spawn({dir.path() / "llama-server", {"30"}});
  auto other = platform::process::Child::spawn({dir.path() / "ollama-helper", {"30"}});
  ASSERT_TRUE(sidecar && other);
  // The running child is called ollama-helper, so a name that is only its beginning must not
  // match. The return value is the number of processes stopped.
  EXPECT_EQ(stop_started_sidecar("ollama"), 0);
  EXPECT_EQ(stop_started_sidecar("zembra-backend"), 0);
  EXPECT_EQ(stop_started_sidecar("llama-server"), 1);
  auto ended = (*sidecar)->wait_for(5s);
  ASSERT_TRUE(ended);
  // The child is ended by SIGKILL, which it cannot catch or delay.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE((*other)->running());
  (*other)->stop(100ms);
}

}  // namespace
}  // namespace zembra::main
