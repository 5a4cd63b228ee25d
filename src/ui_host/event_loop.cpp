/*
 * A first-in, first-out task queue served by the one thread that calls run(). Tasks run with the
 * mutex released, so a task may itself post or quit. Quitting takes precedence over waiting tasks,
 * which are then left unrun.
 */
#include "ui_host/event_loop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zembra::ui_host {

namespace {

class QueueLoop final : public EventLoop {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  void run() override {
    thread_ = std::this_thread::get_id();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (quit_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_one();
  }
  // False on every thread until run() has stored its id, since the default id belongs to no
  // running thread.
  bool on_loop_thread() const override { return std::this_thread::get_id() == thread_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::atomic<std::thread::id> thread_{};  // set by run(), read from any thread
};

}  // namespace

std::unique_ptr<EventLoop> make_queue_loop() { return std::make_unique<QueueLoop>(); }

}  // namespace zembra::ui_host
