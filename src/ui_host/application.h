#pragma once
// The application builder of our UI layer: plugins, the setup hook, the window-event listener and the
// command handler, run with the generated context. With a display and the WebKitGTK build the window
// "main" shows the UI; headless runs (or no display) only serve it and print where.
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ui_host/app_config.h"
#include "ui_host/bridge.h"
#include "ui_host/window.h"
#include "util/result.h"

namespace zembra::ui_host {

enum class Plugin { Shell, Dialog, Fs, Notification, Updater };

struct RunOptions {
  bool headless = false;
  int port = 0;                        // 0: any free port
  std::vector<std::string> args;       // this launch's argument list (handed to a running instance)
  std::string cwd;                     // this launch's working folder
  std::ostream* out = nullptr;         // where the headless line "UI: …" goes (stdout when null)
};

using SingleInstanceCallback = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Result<void>(AppHandle& app)>;
using WindowEventListener = std::function<void(Window& window, WindowEvent event)>;

class Builder {
 public:
  Builder& single_instance(SingleInstanceCallback callback);
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventListener listener);
  Builder& invoke_handler(CommandHandler handler);
  // The local files plugin:shell|open may hand to the default handler (PlatformServices::admit_local_file).
  Builder& admit_local_files(std::function<Result<std::string>(const std::string& target)> rule);
  // Runs on the main thread once the event loop has ended and the bridge has stopped (no call is in
  // progress), before the window and the application handle go away: the program's orderly end.
  Builder& on_exit(std::function<void()> hook);

  // Runs until the event loop ends and returns the process's exit code. A second launch hands over to the
  // running instance and returns 0 at once. Fails when the bridge cannot listen; a failing setup hook
  // fails with "Failed to setup app: {}".
  Result<int> run(const app_config::Context& context, RunOptions options);

 private:
  SingleInstanceCallback single_instance_;
  std::set<Plugin> plugins_;
  SetupHook setup_;
  WindowEventListener window_listener_;
  CommandHandler handler_;
  std::function<Result<std::string>(const std::string& target)> local_files_;
  std::function<void()> exit_hook_;
};

// True when a window can be shown: the WebKitGTK build and a display ($DISPLAY or $WAYLAND_DISPLAY).
bool window_available();

}  // namespace zembra::ui_host
