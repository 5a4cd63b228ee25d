#include "app/main_window.h"

#include <cstdlib>
#include <thread>

namespace zembra::main {

void focus_main_window(ui_host::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  auto window = app.get_window(kMainWindowLabel);
  if (window) {
    (void)window->set_focus();
    (void)window->unminimize();
  }
  // The second launch's arguments and working folder are dropped unread.
  args.clear();
  cwd.clear();
}

void nudge_main_window(ui_host::AppHandle& app, const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (auto delay : kNudgeDelays) {
    if (sleep) sleep(delay);
    else std::this_thread::sleep_for(delay);
    if (auto window = app.get_window(kMainWindowLabel)) (void)window->set_focus();
  }
}

void on_window_event(ui_host::Window&, ui_host::WindowEvent event, const CloseActions& actions) {
  if (event != ui_host::WindowEvent::CloseRequested) return;
  for (auto name : kSidecarsStoppedOnClose) {
    if (actions.stop_sidecar) actions.stop_sidecar(name);
  }
  if (actions.terminate) actions.terminate(kExitCodeAfterClose);
  else std::_Exit(kExitCodeAfterClose);
}

}  // namespace zembra::main
