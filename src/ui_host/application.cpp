/*
 * Runs the application from start-up to exit code. Builder collects hooks and settings; run() then
 * chooses an event loop, hands over to an already running instance if there is one, starts the
 * bridge, opens the window or prints the address, and enters the loop. RunningApp is the handle
 * that hooks, the signal thread and window callbacks share to post tasks, emit events and end the
 * loop. The shutdown order matters: events are cut off from the bridge before it stops, the exit
 * hook follows, and the window reference goes last.
 */
#include "ui_host/application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "db/database.h"
#include "db/pending_erase.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ui_host/desktop_notifications.h"
#include "ui_host/event_loop.h"
#include "ui_host/single_instance.h"
#ifdef ZEMBRA_HAVE_WEBKIT
#include "ui_host/window_gtk.h"
#endif

namespace zembra::ui_host {

namespace {

// Two locks keep the shared state apart: mu_ guards the window and the exit code, bridge_mu_ the
// bridge pointer. Emitters take bridge_mu_ shared, so several can send at once, while set_bridge
// takes it exclusively.
class RunningApp final : public AppHandle {
 public:
  explicit RunningApp(std::unique_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

  // The caller gets its own reference, so a window it holds stays alive after drop_window().
  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    if (window_ && label == window_->label()) return window_;
    return nullptr;
  }
  void post(std::function<void()> task) override { loop_->post(std::move(task)); }
  void exit(int code) override {
    {
      // The code is stored before the loop is told to quit, so run() finds it once the loop has
      // ended. If exit is called more than once, the last code stored before run() reads it
      // counts. The lock is released before stop() and quit(), so neither runs with mu_ held.
      std::lock_guard lock(mu_);
      exit_code_ = code;
    }
    // The program's end begins now: background work winds down while the loop finishes its task.
    platform::background().stop();
    loop_->quit();
  }
  std::string ui_origin() const override {
    // The shared lock is held for the whole bridge call, here and in the emit methods; that is
    // what makes set_bridge(nullptr) wait for calls in progress. With no bridge attached the
    // origin is empty and events are dropped.
    std::shared_lock lock(bridge_mu_);
    return bridge_ ? bridge_->origin() : std::string();
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::shared_lock lock(bridge_mu_);
    if (bridge_) bridge_->emit(event, payload);
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::shared_lock lock(bridge_mu_);
    if (bridge_) bridge_->emit_all(event, payload);
  }
  void emit_text(std::string_view event, std::string_view json_text, bool to_all) override {
    std::shared_lock lock(bridge_mu_);
    if (bridge_) bridge_->emit_text(event, json_text, to_all);
  }

  void set_window(std::shared_ptr<Window> w) {
    std::lock_guard lock(mu_);
    window_ = std::move(w);
  }
  void drop_window() { set_window(nullptr); }
  // Once it returns with nullptr, no event is inside the bridge and none goes there any more.
  void set_bridge(Bridge* b) {
    std::unique_lock lock(bridge_mu_);
    bridge_ = b;
  }
  int exit_code() {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  EventLoop& loop() { return *loop_; }

 private:
  std::unique_ptr<EventLoop> loop_;
  std::mutex mu_;
  std::shared_ptr<Window> window_;
  mutable std::shared_mutex bridge_mu_;
  Bridge* bridge_ = nullptr;
  int exit_code_ = 0;
};

// SIGINT and SIGTERM end the event loop normally (exit status 0) instead of killing the process. The
// handler only writes to a pipe, whichever thread receives the signal; a watcher thread does the rest.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  // write() may change errno, and the interrupted code may be about to read its own value, so it
  // is put back.
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Owns the signal handlers, the pipe and the watcher thread for the length of one run. The pipe
// has to exist before the handlers are installed, because on_signal writes to it. If it cannot be
// created, the handlers stay as they were, no thread starts and the destructor has nothing to
// undo.
class SignalWatcher {
 public:
  explicit SignalWatcher(AppHandle& app) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted then continue after the signal instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::thread([&app] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the destructor's stop byte, which no real signal number can equal. After a real
        // signal the loop keeps reading, so a second one just calls exit(0) again.
        if (n != 1 || b == 0) return;
        log::info("ui_host", "[app] signal {} received; ending the event loop", static_cast<int>(b));
        app.exit(0);
      }
    });
  }
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    // The old handlers come back first, so that later signals no longer go to the pipe that is
    // about to be closed. The stop byte then wakes the blocked read and lets join() return.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    const unsigned char stop = 0;
    (void)!::write(g_signal_pipe[1], &stop, 1);
    thread_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

const char* plugin_module(Plugin p) {
  // Without a default case, a compiler that checks enum switches can report a newly added plugin
  // that has no name here. The return below only serves values outside the enum.
  switch (p) {
    case Plugin::Shell: return "shell";
    case Plugin::Dialog: return "dialog";
    case Plugin::Fs: return "fs";
    case Plugin::Notification: return "notification";
    case Plugin::Updater: return "updater";
  }
  return "";
}

}  // namespace

bool window_available() {
#ifdef ZEMBRA_HAVE_WEBKIT
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
#else
  return false;
#endif
}

// The Builder setters only store their argument for run(). Calling one again replaces the earlier
// hook, except plugin(), which adds to a set where duplicates have no effect.
Builder& Builder::single_instance(SingleInstanceCallback callback) {
  single_instance_ = std::move(callback);
  return *this;
}
Builder& Builder::plugin(Plugin plugin) {
  plugins_.insert(plugin);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
  window_listener_ = std::move(listener);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::admit_local_files(std::function<Result<std::string>(const std::string& target)> rule) {
  local_files_ = std::move(rule);
  return *this;
}
Builder& Builder::on_exit(std::function<void()> hook) {
  exit_hook_ = std::move(hook);
  return *this;
}

Result<int> Builder::run(const app_config::Context& context, RunOptions options) {
  std::unique_ptr<EventLoop> loop;
#ifdef ZEMBRA_HAVE_WEBKIT
  if (!options.headless && window_available()) loop = make_gtk_loop();
#endif
  const bool windowed = loop != nullptr;
  // The queue loop serves headless runs, and also a GTK loop that could not be made; `windowed` is
  // then false and the rest of run() behaves as headless.
  if (!loop) loop = make_queue_loop();
  RunningApp app(std::move(loop));
  // Declared after `app` so that it is destroyed first: its thread uses `app` until it is joined.
  SignalWatcher signals(app);

  std::unique_ptr<SingleInstance> instance;
  if (single_instance_) {
    // This comes before the bridge and the setup hook, so a second launch that hands over starts
    // neither.
    auto acquired = SingleInstance::acquire(
        platform::paths::runtime_dir(), SecondLaunch{options.args, options.cwd},
        [&app, cb = single_instance_](SecondLaunch launch) {
          // The callback runs as a task of the event loop, not in the place where the launch
          // arrives. `cb` is copied into each task because further launches may follow.
          app.post([&app, cb, launch = std::move(launch)]() mutable { cb(app, std::move(launch.args), std::move(launch.cwd)); });
        });
    if (!acquired) return std::unexpected(acquired.error());
    if (std::holds_alternative<SingleInstance::HandedOver>(*acquired)) {
      std::fprintf(stderr, "zembra-desktop is already running; its window was brought to the front\n");
      return 0;
    }
    instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
  }

  PlatformServices services;
  services.app = &app;
  services.open_target = default_open_operation();
  services.admit_local_file = local_files_;
  services.notifications_available = [] { return DesktopNotifications().available(); };
  services.notify = [](const std::string& title, const std::string& body) {
    return DesktopNotifications().notify(title, body);
  };
  for (Plugin p : plugins_) services.plugins.insert(plugin_module(p));
  Bridge bridge(*context.assets, context.acl, std::move(services), handler_, new_bridge_token());
  auto port = bridge.start(options.port);
  if (!port) return std::unexpected(port.error());
  // Attached only once the bridge listens, so the failing return above leaves no pointer to a
  // destroyed bridge in the app.
  app.set_bridge(&bridge);
  log::info("ui_host", "[app] UI served on {}", bridge.origin());

#ifdef ZEMBRA_HAVE_WEBKIT
  if (windowed) {
    // Needs at least one window in the configuration; config() adds exactly one.
    const auto& wc = context.config->windows.front();
    app.set_window(create_gtk_window(wc, context.icon->data(), app_config::kIconSize, bridge.ui_url(), app.loop(),
                                     window_listener_, [&app] {
                                       // With the reference gone first, get_window() returns
                                       // nullptr to tasks that still run before the loop ends.
                                       app.drop_window();
                                       app.exit(0);
                                     },
                                     db::webview_data_dir(db::AppFolders::from_environment().local_app_data_dir),
                                     [open = default_open_operation()](const std::string& target) {
                                       // Links out of the UI go to the default browser, as plugin:shell|open.
                                       if (auto r = open(target); !r)
                                         log::warn("ui_host", "[window] the link could not be opened: {}", r.error().message);
                                     }));
  }
#endif
  if (!windowed) {
    std::ostream& out = options.out ? *options.out : std::cout;
    out << "UI: " << bridge.ui_url() << std::endl;
  }

  std::optional<Error> setup_error;
  if (setup_) {
    // Posted, not called, so the hook runs inside the loop with the bridge, and the window if
    // there is one, already in place. Capturing locals by reference works because the loop runs
    // within this function.
    app.post([&] {
      if (auto r = setup_(app); !r) {
        setup_error = r.error();
        app.exit(1);
      }
    });
  }
  app.loop().run();
  // Waits for emits in progress and turns later ones into no-ops, so none can reach the bridge
  // while it stops.
  app.set_bridge(nullptr);
  bridge.stop();
  if (exit_hook_) exit_hook_();
  app.drop_window();
  // A setup error outranks the exit code, even if a later exit() has overwritten the 1 stored by
  // the hook's failure.
  if (setup_error) return fail(fmt::format("Failed to setup app: {}", setup_error->message));
  return app.exit_code();
}

}  // namespace zembra::ui_host
