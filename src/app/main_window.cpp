/*
 * Finds the main window by its label at each use, since it may be gone, and turns a close request
 * into the end of the process. On close, each listed sidecar name goes to the injected action or
 * to stop_started_sidecar, and the process is terminated only after that.
 */
#include "app/main_window.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/log.h"
#include "platform/process.h"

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

void end_window_before_wipe(ui_host::AppHandle& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  // A timeout is logged and nothing is returned, so the caller cannot tell it from success.
  if (!window->end(kWebProcessesEndLimit))
    log::warn("main", "[ERASE] The window's web processes still run after {} s; wiping anyway",
              std::chrono::duration_cast<std::chrono::seconds>(kWebProcessesEndLimit).count());
}

void nudge_main_window(ui_host::AppHandle& app, const std::function<void(std::chrono::milliseconds)>& sleep) {
  // The delays add up: focus is given roughly 0.3 s, 1.8 s and 5.3 s after the call.
  for (auto delay : kNudgeDelays) {
    if (sleep) sleep(delay);
    else std::this_thread::sleep_for(delay);
    if (auto window = app.get_window(kMainWindowLabel)) (void)window->set_focus();
  }
}

int stop_started_sidecar(std::string_view name) {
  int signalled = 0;
  for (pid_t pid : platform::process::started_pids()) {
    std::error_code ec;
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    // A link that cannot be read leaves exe_name empty instead of throwing, and argv[0] alone then
    // decides.
    std::string exe_name = std::filesystem::read_symlink(proc / "exe", ec).filename().string();
    std::string argv0;
    std::ifstream cmdline(proc / "cmdline", std::ios::binary);
    // The kernel separates the arguments with NUL bytes, so reading up to the first one yields
    // argv[0].
    std::getline(cmdline, argv0, '\0');
    if (exe_name != name && std::filesystem::path(argv0).filename().string() != name) continue;
    // Our children run in process groups of their own; the whole group goes (a sidecar's helpers too).
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
    ++signalled;
  }
  return signalled;
}

void on_window_event(ui_host::Window&, ui_host::WindowEvent event, const CloseActions& actions) {
  if (event != ui_host::WindowEvent::CloseRequested) return;
  for (auto name : kSidecarsStoppedOnClose) {
    if (actions.stop_sidecar) actions.stop_sidecar(name);
    else stop_started_sidecar(name);
  }
  // std::_Exit runs no destructors or atexit handlers, so whatever must happen on close has to
  // come before this.
  if (actions.terminate) actions.terminate(kExitCodeAfterClose);
  else std::_Exit(kExitCodeAfterClose);
}

}  // namespace zembra::main
