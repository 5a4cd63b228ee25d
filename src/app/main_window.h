#pragma once
// Window behaviour wired into the application: a second launch brings the window forward, a start-up
// task gives it the focus three times, and closing it stops our sidecars and ends the process.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui_host/window.h"

namespace zembra::main {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::array<std::chrono::milliseconds, 3> kNudgeDelays = {
    std::chrono::milliseconds(300), std::chrono::milliseconds(1500), std::chrono::milliseconds(3500)};
// The sidecars stopped when the window closes, in this order.
inline constexpr std::array<std::string_view, 3> kSidecarsStoppedOnClose = {"zembra-model-server", "llama-server",
                                                                            "zembra-backend"};
inline constexpr int kExitCodeAfterClose = 0;
// How long an erase waits for the window's web processes to end before it wipes.
inline constexpr std::chrono::milliseconds kWebProcessesEndLimit = std::chrono::seconds(10);

// Before an erase wipes the data folders: the window "main" ends (and the windows it opened), and its web
// processes, which write the page's website data into the folder being wiped, are waited for (at most
// kWebProcessesEndLimit). Nothing without a window.
void end_window_before_wipe(ui_host::AppHandle& app);

// Callback of the single-instance facility in the running instance: focus and unminimise "main". The
// second launch's argument list and working folder are not used.
void focus_main_window(ui_host::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Sleeps 300 ms, 1500 ms, 3500 ms one after the other, each time giving "main" the focus when it exists.
// Never unminimises. `sleep` is the clock seam (tests pass a recorder).
void nudge_main_window(ui_host::AppHandle& app,
                       const std::function<void(std::chrono::milliseconds)>& sleep = {});

// What a close request does besides the window: stopping one sidecar (by name; failures are ignored)
// and ending the process at once.
struct CloseActions {
  std::function<void(std::string_view sidecar)> stop_sidecar;  // default: stop_started_sidecar
  std::function<void(int code)> terminate;                     // default: std::_Exit
};

// Kills (SIGKILL, without waiting) every process that this process started and that still runs the
// sidecar `name` (its executable's or argv[0]'s base name). Processes we did not start are never touched.
// Returns how many were signalled.
int stop_started_sidecar(std::string_view name);

// The window-event listener: on a close request stops the sidecars in order and terminates with 0.
void on_window_event(ui_host::Window& window, ui_host::WindowEvent event, const CloseActions& actions);

}  // namespace zembra::main
