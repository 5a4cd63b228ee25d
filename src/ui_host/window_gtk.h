#pragma once
// The WebKitGTK window layer (only in builds with ZEMBRA_HAVE_WEBKIT).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ui_host/app_config.h"
#include "ui_host/application.h"
#include "ui_host/event_loop.h"
#include "ui_host/window.h"

namespace zembra::ui_host {

// The GTK main loop, or nothing when GTK cannot open the display.
std::unique_ptr<EventLoop> make_gtk_loop();

// Creates and shows the window described by `config` on `url` (main thread). The listener gets every
// window event; after a close request that the listener lets through the window is destroyed and `on_gone`
// runs. The view keeps its website data under `data_dir` (empty: WebKit's default folders).
// The view stays on the origin of `url`: a new window the page opens on that origin (window.open, a link
// with a target) becomes a popup window of ours under the same rules; a link the user follows to another
// address is handed to `open_outside` when the shell's open rule (shell_open_target_allowed) admits it,
// and dropped otherwise (and always when `open_outside` is empty).
std::shared_ptr<Window> create_gtk_window(const app_config::WindowConfig& config, const std::uint8_t* icon_rgba,
                                          int icon_size, const std::string& url, EventLoop& loop,
                                          WindowEventListener listener, std::function<void()> on_gone,
                                          const std::filesystem::path& data_dir,
                                          std::function<void(const std::string&)> open_outside = {});

// Waits at most `limit` until no web process of this process runs (WebKit's web, network and GPU
// processes below it, which write a view's website data); true when none is left.
bool wait_for_web_processes(std::chrono::milliseconds limit);

}  // namespace zembra::ui_host
