#pragma once
// The main thread's event loop: the GTK main loop when a window is shown, a task queue otherwise.
#include <functional>
#include <memory>

namespace zembra::ui_host {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void post(std::function<void()> task) = 0;  // any thread
  virtual void run() = 0;                             // main thread; returns after quit()
  virtual void quit() = 0;                            // any thread
  virtual bool on_loop_thread() const = 0;
};

std::unique_ptr<EventLoop> make_queue_loop();

}  // namespace zembra::ui_host
