// The real program's window under Xvfb, driven with XTest like a user: size and frame, the drag area of
// the page's title strip, a second launch, and the close button.
#if defined(ZEMBRA_HAVE_WEBKIT) && defined(ZEMBRA_HAVE_XTEST)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <functional>
#include <thread>

#include "db/database.h"
#include "db/pending_erase.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/sanitizer_log.h"
#include "support/stub_server.h"
#include "ui_host/window_gtk.h"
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

// Waits for `done`, at most `timeout` (stretched in the sanitizer build, where the program is slower).
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  return test::eventually(done, timeout * test::kSanitizerSlowdown, 50ms);
}

// The program creates and destroys windows of its own while the test walks the window tree: a request
// about a window that has just gone fails with BadWindow, which is no fault. Xlib's default handler would
// end the test process for it; the failed request simply finds nothing.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class WindowUnderXvfb : public ::testing::Test {
 protected:
  static constexpr int kScreenWidth = 1600, kScreenHeight = 1000;
  void SetUp() override {
    XSetErrorHandler(&ignore_x_errors);
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::string number;
    auto xvfb = process::Child::spawn(
        {"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"}},
        {.on_stdout_line = [&](std::string_view line) {
          if (number.empty()) number = std::string(line);
        }});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    // Xvfb may take a while to start on a loaded machine.
    ASSERT_TRUE(wait_until(60s, [&] { return !number.empty(); })) << "Xvfb did not start";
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
    // Every server address at loopback ports of this test's own; the same for a second launch.
    // No usable embedding model (files that do not load, so nothing is fetched either): with one loaded,
    // closing the window can leave the program hanging at its end (the orderly end is being fixed
    // separately; this test then goes back to the tiny model of the defaults).
    const auto models = home_.path() / "unusable-models";
    for (const char* name : {"all-minilm-l6-v2.onnx", "all-minilm-l6-v2-tokenizer.json"})
      test::write_file(models / name, "not a model");
    launch.env = test::with_overrides(test::isolated_program_env(home_.path(), ports_),
                                      {{"DISPLAY", display_name_}, {"ZEMBRA_MODEL_DIR", models.string()}});
    // A sanitizer report of the program goes to a log of the test's own, shown when its exit code is checked.
    launch.env = test::with_overrides(std::move(launch.env), sanitizer_log_.env());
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

  // The program's log records so far (for failure messages).
  std::string program_log() {
    std::string all;
    std::error_code ec;
    for (auto& f : std::filesystem::recursive_directory_iterator(home_.path(), ec))
      if (f.path().parent_path().filename() == "logs") all += test::read_file(f.path());
    return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
  }

  std::pair<int, int> position(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  int width(Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, w, &attributes) ? attributes.width : 0;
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
  test::ServerPorts ports_ = test::ServerPorts::fresh();
  test::SanitizerLog sanitizer_log_;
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
  // The title comes with the window's creation, its size hints and frame with its showing: wait for that.
  XWindowAttributes attrs{};
  EXPECT_TRUE(wait_until(30s, [&] {
    return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
  })) << "the window was never shown";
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
  // The move starts once the page's request reaches the window, only while the button is held: hold it,
  // moving the pointer, until the window follows (the page may be slow to answer on a loaded machine).
  bool moved = wait_until(30s, [&] {
    auto [x, y] = position(window);
    move_pointer(x + 400, y + 12);
    button(true);
    bool follows = false;
    for (int step = 1; step <= 100 && !follows; ++step) {
      move_pointer(x + 400 + (step % 10 + 1) * 12, y + 12 + (step % 10 + 1) * 8);
      std::this_thread::sleep_for(50ms);
      follows = position(window) != std::make_pair(x, y);
    }
    button(false);
    std::this_thread::sleep_for(200ms);
    return follows;
  });
  EXPECT_TRUE(moved) << "the window did not follow a drag in the title strip";
  auto moved_to = position(window);
  EXPECT_NE(moved_to, start);

  // A second launch hands over to this instance and ends; no second window opens.
  process::Child& second = launch();
  auto second_exit = second.wait_for(20s * test::kSanitizerSlowdown);
  ASSERT_TRUE(second_exit);
  EXPECT_EQ(second_exit->code, 0) << sanitizer_log_.reports();
  EXPECT_EQ(windows_named("ZEMBRA OS").size(), 1u);
  EXPECT_TRUE(program.running());

  // The close button of the strip closes the window and ends the program with 0.
  // A move that the toolkit started late may still follow the pointer: a click in the page's body ends
  // it. Then the close button is clicked, its place taken from where the window rests before every
  // attempt, and again while the program runs (on a loaded machine the page may still be busy).
  {
    auto [bx, by] = position(window);
    move_pointer(bx + 600, by + 500);
    std::this_thread::sleep_for(200ms);
    button(true);
    button(false);
    std::this_thread::sleep_for(500ms);
  }
  // That click may have carried the window along so far that its strip's right end (the close button)
  // left the screen, where no pointer reaches: put it back in view first.
  {
    auto [x, y] = position(window);
    if (x < 0 || y < 0 || x + width(window) > kScreenWidth) {
      XMoveWindow(display_, window, 50, 50);
      XFlush(display_);
      EXPECT_TRUE(wait_until(10s, [&] { return position(window) == std::make_pair(50, 50); }))
          << "the window did not come back into view";
    }
  }
  std::optional<process::Exit> ended;
  for (int attempt = 0; attempt < 6 && !ended; ++attempt) {
    // The close button sits at the strip's right end, wherever that is now (a press pair in the strip
    // may have toggled the window to maximized).
    auto [x, y] = position(window);
    move_pointer(x + width(window) - 26, y + 18);
    std::this_thread::sleep_for(300ms);
    button(true);
    std::this_thread::sleep_for(50ms);
    button(false);
    ended = program.wait_for(5s * test::kSanitizerSlowdown);
  }
  const auto [last_x, last_y] = position(window);
  ASSERT_TRUE(ended) << "the program still runs after the close button (window at " << last_x << "," << last_y
                     << ", " << width(window) << " wide); its log:\n"
                     << program_log();
  EXPECT_EQ(ended->code, 0) << sanitizer_log_.reports();
}

// Whether any of WebKit's web storage folders (local storage, per-origin storage, IndexedDB) holds a file.
bool web_storage_present(const std::filesystem::path& profile) {
  for (std::string_view name : {"localstorage", "storage", "databases/indexeddb"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(profile / name, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) return true;
  }
  return false;
}

TEST_F(WindowUnderXvfb, TheProgramKeepsItsWebsiteDataInItsOwnDataFolder) {
  process::Child& program = launch();
  ASSERT_TRUE(wait_until(30s, [&] { return !windows_named("ZEMBRA OS").empty(); })) << "no window";
  // The page keeps its bridge token in session storage: WebKit's storage process works in the program's
  // webview folder, and nothing goes to WebKit's per-user default folders.
  const auto data = home_.path() / ".local/share";
  EXPECT_TRUE(wait_until(30s, [&] { return std::filesystem::exists(db::webview_data_dir(data / "com.zembra.desktop")); }));
  for (const char* dflt : {"zembra-desktop", "webkitgtk"})
    EXPECT_FALSE(std::filesystem::exists(data / dflt)) << dflt;
  program.stop(5s);
}

TEST_F(WindowUnderXvfb, ErasingAllDataWipesWhatThePageStored) {
  // The window of the program's own window code, in this process, on a page that stores a value in local
  // storage and in IndexedDB.
  test::ScopedEnv display("DISPLAY", display_name_);
  test::StubServer site;
  site.on("GET", "/", {.status = 200,
                       .body = R"(<!doctype html><title>storing</title><script>
localStorage.setItem('kept', 'a value the user asked to erase');
const open = indexedDB.open('kept', 1);
open.onupgradeneeded = () => open.result.createObjectStore('s');
open.onsuccess = () => {
  const tx = open.result.transaction('s', 'readwrite');
  tx.objectStore('s').put('a value', 'k');
  tx.oncomplete = () => { document.title = 'stored'; };
};
</script>)",
                       .content_type = "text/html"});
  const auto app_data = home_.path() / "data" / "com.zembra.desktop";
  const auto profile = db::webview_data_dir(app_data);
  auto loop = ui_host::make_gtk_loop();
  ASSERT_NE(loop, nullptr);
  app_config::WindowConfig config;
  config.transparent = false;
  auto window = ui_host::create_gtk_window(config, nullptr, 0, site.url() + "/", *loop, {}, [&] { loop->quit(); },
                                           profile);
  // Until the storage reaches the disk (WebKit writes it behind the page), then the window closes.
  bool stored = false;
  std::thread watcher([&] {
    stored = wait_until(60s, [&] { return web_storage_present(profile); });
    (void)window->close();
  });
  loop->run();
  watcher.join();
  window.reset();
  ASSERT_TRUE(stored) << "the page's storage never reached " << profile;
  // The web processes write the page's storage behind it: the wipe comes once they have ended, as the
  // program's erase waits for them.
  ASSERT_TRUE(ui_host::wait_for_web_processes(30s)) << "the window's web processes still run";

  // Erase all data: the marker, then the wipe of the next start.
  test::write_file(app_data / db::kEraseMarker, "");
  EXPECT_TRUE(db::apply_pending_erase(db::EraseScope{.app_data_dir = app_data,
                                                    .local_app_data_dir = app_data,
                                                    .stores = {platform::make_in_memory_credential_store()}})
                  .complete);
  EXPECT_FALSE(web_storage_present(profile));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_FALSE(std::filesystem::exists(app_data / db::kEraseMarker));
}

// What the browser does, the window does: a popup on the page's own origin (window.open, written into
// or loaded from the origin) opens as a window of ours; a link out to another web address goes to the
// default browser through the open rule; a link to anything else opens nowhere. Clicked like a user.
TEST_F(WindowUnderXvfb, PopupsOpenAsOurWindowsAndOutsideLinksGoToTheDefaultBrowser) {
  // GTK opens one display per process, and an earlier test of this program may have opened it on its own
  // Xvfb (gone now): the window part runs in a process of its own.
  if (std::getenv("ZEMBRA_WINDOW_TEST_CHILD") == nullptr) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto log = home_.path() / "child.log";
    const std::string command = "ZEMBRA_WINDOW_TEST_CHILD=1 '" + self.string() +
                                "' --gtest_filter=WindowUnderXvfb.PopupsOpenAsOurWindowsAndOutsideLinksGoToTheDefaultBrowser"
                                " > '" + log.string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test::read_file(log);
    return;
  }
  test::ScopedEnv display("DISPLAY", display_name_);
  test::StubServer outside;  // another origin: the window must never load it itself
  outside.on("GET", "/key", {.status = 200, .body = "<title>outside</title>", .content_type = "text/html"});
  const std::string outside_link = outside.url() + "/key";
  test::StubServer site;
  // Four quarters of the page, left to right: a link out with a target, window.open written into,
  // window.open of a page of the origin, a link with a target to a local file.
  const std::string quarter = "position:fixed;top:0;height:100%;width:25%;display:block;margin:0;border:0;";
  site.on("GET", "/", {.status = 200,
                       .body = "<!doctype html><title>opener</title><body style='margin:0'>"
                               "<a target='_blank' href='" + outside_link + "' style='" + quarter + "left:0'>key</a>"
                               "<button style='" + quarter + "left:25%' onclick=\"const w = window.open('', '_blank', "
                               "'width=400,height=300'); w.document.write('<title>written popup</title>export'); "
                               "w.document.close();\">pdf</button>"
                               "<button style='" + quarter + "left:50%' onclick=\"window.open('/second', '_blank')\">"
                               "second</button>"
                               "<a target='_blank' href='file:///etc/hostname' style='" + quarter + "left:75%'>file</a>",
                       .content_type = "text/html"});
  site.on("GET", "/second", {.status = 200, .body = "<title>second page</title>", .content_type = "text/html"});

  std::mutex mu;
  std::vector<std::string> opened;
  auto loop = ui_host::make_gtk_loop();
  ASSERT_NE(loop, nullptr);
  app_config::WindowConfig config;
  config.transparent = false;
  config.title = "opener";
  auto window = ui_host::create_gtk_window(
      config, nullptr, 0, site.url() + "/", *loop, {}, [&] { loop->quit(); }, home_.path() / "webview",
      [&](const std::string& target) {
        std::lock_guard lock(mu);
        opened.push_back(target);
      });
  auto opened_so_far = [&] {
    std::lock_guard lock(mu);
    return opened;
  };

  bool found_written = false, found_second = false, outside_handed = false;
  std::thread user([&] {
    Window main = 0;
    if (!wait_until(30s, [&] {
          auto w = windows_named("opener");  // the page's title, once it has loaded
          if (!w.empty()) main = w.front();
          return main != 0 && site.count("/") > 0;
        })) {
      (void)window->close();
      return;
    }
    std::this_thread::sleep_for(500ms);
    auto click_quarter = [&](int q) {
      auto [x, y] = position(main);
      move_pointer(x + width(main) * (2 * q + 1) / 8, y + 200);
      std::this_thread::sleep_for(100ms);
      button(true);
      button(false);
    };
    // The page may still be settling on a loaded machine: click again until the effect shows.
    outside_handed = wait_until(30s, [&] {
      click_quarter(0);
      return !opened_so_far().empty();
    });
    found_written = wait_until(30s, [&] {
      if (windows_named("written popup").empty()) click_quarter(1);
      return !windows_named("written popup").empty();
    });
    found_second = wait_until(30s, [&] {
      if (windows_named("second page").empty()) click_quarter(2);
      return !windows_named("second page").empty();
    });
    click_quarter(3);
    std::this_thread::sleep_for(1s);
    (void)window->close();
  });
  loop->run();
  user.join();
  window.reset();

  EXPECT_TRUE(outside_handed) << "the link out never reached the default browser";
  EXPECT_TRUE(found_written) << "window.open with a written document opened no window";
  EXPECT_TRUE(found_second) << "window.open of a page of the origin opened no window";
  const auto targets = opened_so_far();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, outside_link) << "only the web link is handed out";
  EXPECT_EQ(outside.count("/key"), 0u) << "the window itself never loads another origin";
}

}  // namespace
}  // namespace zembra

#endif
