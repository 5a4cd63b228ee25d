#pragma once
// The native window layer as the rest of the program sees it: windows by label, the requests the UI's
// window controls send, and the events a window reports. The WebKitGTK window (window_gtk.cpp) is the one
// production implementation; headless runs have no window at all.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/events.h"
#include "util/result.h"

namespace zembra::ui_host {

enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Requests; each can fail (the window is gone, the platform refused).
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> close() = 0;  // a close request: the window-event listener decides what follows
  // Starts moving the window with the pointer (a press in one of the page's drag areas).
  virtual Result<void> start_move() = 0;
  // Ends the window and the windows it opened at once, without a close request and without what follows
  // the window's end otherwise (the caller ends the program), then waits at most `limit` until the web
  // processes that showed them have ended. False when some still run then.
  virtual bool end(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }

  // State queries of the window module; each answers the JSON value the UI expects.
  virtual Result<nlohmann::json> query(std::string_view what) = 0;

  // Native dialogs, parented to this window. open/save: selected path(s) or null when cancelled;
  // message: true for OK.
  virtual Result<nlohmann::json> dialog(std::string_view kind, const nlohmann::json& options) = 0;
};

// The running application as commands and start-up tasks see it. Its events reach the UI through the
// bridge (emit: the window "main"; emit_all: every window).
class AppHandle : public platform::EventSink {
 public:
  // The window with this label, or nothing (always nothing in headless runs).
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Runs `task` on the main thread (the event loop's thread) and returns at once.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop; the program then returns from main with `code`. The program's end begins at
  // once (platform::background().stop()).
  virtual void exit(int code) = 0;
  // The UI's own origin, "http://127.0.0.1:<port>" ("" before the bridge listens).
  virtual std::string ui_origin() const { return {}; }
};

}  // namespace zembra::ui_host
