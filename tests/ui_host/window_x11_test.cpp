// The real program's window under Xvfb, driven with XTest like a user: size and frame, the drag area of
// the page's title strip, a second launch, and the close button.
#if defined(ZEMBRA_HAVE_WEBKIT) && defined(ZEMBRA_HAVE_XTEST)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "support/test_env.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class WindowUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::string number;
    auto xvfb = process::Child::spawn(
        {"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}},
        {.on_stdout_line = [&](std::string_view line) {
          if (number.empty()) number = std::string(line);
        }});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    ASSERT_TRUE(wait_until(10s, [&] { return !number.empty(); })) << "Xvfb did not start";
    display_name_ = ":" + number;
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    for (auto& p : programs_) {
      if (p->running()) p->stop(1s);
    }
    if (display_) XCloseDisplay(display_);
    if (xvfb_) xvfb_->stop(1s);
  }

  process::Child& launch() {
    process::Launch launch{test::build_dir() / "zembra-desktop", {}, {}, {}};
    launch.env = {{"DISPLAY", display_name_},
                {"HOME", home_.path().string()},
                {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"ZEMBRA_UI_PORT", ""},
                {"WAYLAND_DISPLAY", ""}};
    auto child = process::Child::spawn(launch);
    EXPECT_TRUE(child) << child.error().message;
    programs_.push_back(std::move(*child));
    return *programs_.back();
  }

  std::vector<Window> windows_named(const char* title) {
    std::vector<Window> out;
    std::function<void(Window)> walk = [&](Window w) {
      char* name = nullptr;
      if (XFetchName(display_, w, &name) && name) {
        if (std::string_view(name) == title) out.push_back(w);
        XFree(name);
      }
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(display_, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) walk(children[i]);
        if (children) XFree(children);
      }
    };
    walk(DefaultRootWindow(display_));
    return out;
  }

  std::pair<int, int> position(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
  }

  test::TempDir home_;
  std::unique_ptr<process::Child> xvfb_;
  std::vector<std::unique_ptr<process::Child>> programs_;
  std::string display_name_;
  Display* display_ = nullptr;
};

TEST_F(WindowUnderXvfb, OpensFramelessDragsFromTheStripHandsOverAndClosesWithZero) {
  process::Child& program = launch();
  Window window = 0;
  ASSERT_TRUE(wait_until(30s, [&] {
    auto found = windows_named("ZEMBRA OS");
    if (!found.empty()) window = found.front();
    return window != 0;
  })) << "no window titled ZEMBRA OS";

  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(display_, window, &attrs));
  EXPECT_EQ(attrs.width, 1200);
  EXPECT_EQ(attrs.height, 800);
  // The toolkit may set the size hints a moment after the window appears (often under load).
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(wait_until(10s, [&] {
    hints = XSizeHints{};
    return XGetWMNormalHints(display_, window, &hints, &supplied) && (hints.flags & PMinSize);
  })) << "no minimum size in the window's size hints";
  EXPECT_EQ(hints.min_width, 1100);
  EXPECT_EQ(hints.min_height, 700);
  // No system frame: the Motif hints ask for no decorations.
  Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(motif, None);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                               &data),
            Success);
  ASSERT_GE(count, 3u);
  auto* motif_hints = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(motif_hints[0] & 2) << "decorations flag";
  EXPECT_EQ(motif_hints[2], 0u) << "no decorations";
  XFree(data);

  // Dragging in the page's title strip moves the window (once the page is up and reports the press).
  auto start = position(window);
  bool moved = wait_until(30s, [&] {
    auto [x, y] = position(window);
    move_pointer(x + 400, y + 12);
    button(true);
    std::this_thread::sleep_for(300ms);
    for (int step = 1; step <= 10; ++step) {
      move_pointer(x + 400 + step * 12, y + 12 + step * 8);
      std::this_thread::sleep_for(20ms);
    }
    button(false);
    std::this_thread::sleep_for(200ms);
    return position(window) != std::make_pair(x, y);
  });
  EXPECT_TRUE(moved) << "the window did not follow a drag in the title strip";
  auto moved_to = position(window);
  EXPECT_NE(moved_to, start);

  // A second launch hands over to this instance and ends; no second window opens.
  process::Child& second = launch();
  auto second_exit = second.wait_for(20s);
  ASSERT_TRUE(second_exit);
  EXPECT_EQ(second_exit->code, 0);
  EXPECT_EQ(windows_named("ZEMBRA OS").size(), 1u);
  EXPECT_TRUE(program.running());

  // The close button of the strip closes the window and ends the program with 0.
  // Under load the page may miss a press that comes with the pointer's first move: the pointer rests on
  // the button before each press, and an unanswered click is repeated.
  auto [x, y] = position(window);
  auto ended = program.wait_for(0s);
  for (int attempt = 0; attempt < 4 && !ended; ++attempt) {
    move_pointer(x + 1200 - 26, y + 18);
    std::this_thread::sleep_for(300ms);
    button(true);
    std::this_thread::sleep_for(50ms);
    button(false);
    ended = program.wait_for(8s);
  }
  ASSERT_TRUE(ended) << "the program still runs after the close button";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace zembra

#endif
