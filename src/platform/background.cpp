/*
 * Runs named work on separate threads and ends it in two steps: a stop that wakes sleepers and
 * runs hooks, then a bounded wait. One mutex guards the worker records and hooks. A thread marks
 * its record done under that lock, and a later spawn() or join() takes the handle out and joins it
 * after unlocking. stop() belongs before join(), since a worker looping until the end begins would
 * otherwise use up the limit.
 */
#include "platform/background.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace zembra::platform {

namespace {

struct Worker {
  std::string name;
  std::thread thread;
  bool done = false;
};

}  // namespace

struct Background::Impl {
  mutable std::mutex mu;
  std::condition_variable done_cv;   // a worker ended
  std::condition_variable sleep_cv;  // stop() began
  // Written under mu, so a sleeper cannot check it and then miss the wake-up; atomic, so
  // stopping() reads it without the lock.
  std::atomic<bool> stopping{false};
  // A list, because each thread keeps a pointer to its own record, and erasing others must not
  // move it.
  std::list<Worker> workers;
  std::vector<std::function<void()>> stop_hooks;

  // Takes the threads of ended workers out of the list (to be joined outside the lock).
  std::vector<std::thread> take_finished_locked() {
    std::vector<std::thread> out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        out.push_back(std::move(it->thread));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

Background::Background() : impl_(new Impl) {}

Background::~Background() {
  stop();
  (void)join(std::chrono::hours(24));
  delete impl_;
}

bool Background::spawn(std::string name, std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping.load()) return false;
    finished = impl_->take_finished_locked();
    Worker& w = impl_->workers.emplace_back();
    w.name = std::move(name);
    Impl* impl = impl_;
    // The worker marks itself done under the lock, which this call holds until `thread` is assigned.
    w.thread = std::thread([impl, wp = &w, work = std::move(work)] {
      // Linux refuses names over 15 bytes plus the terminating zero; the record keeps the full
      // name for the log.
      pthread_setname_np(pthread_self(), wp->name.substr(0, 15).c_str());
      try {
        work();
      } catch (const std::exception& e) {
        log::error("platform", "[background] {} ended with an exception: {}", wp->name, e.what());
      } catch (...) {
        log::error("platform", "[background] {} ended with an unknown exception", wp->name);
      }
      std::lock_guard done_lock(impl->mu);
      wp->done = true;
      impl->done_cv.notify_all();
    });
  }
  // Handles of workers that an earlier join() detached are no longer joinable and are just
  // dropped.
  for (auto& t : finished)
    if (t.joinable()) t.join();
  return true;
}

bool Background::stopping() const { return impl_->stopping.load(); }

void Background::stop() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping.store(true);
    impl_->sleep_cv.notify_all();
    // The swap empties the stored list, so a second stop() finds no old hooks; running them
    // unlocked lets a hook call back into this object.
    hooks.swap(impl_->stop_hooks);
  }
  for (auto& hook : hooks) hook();
}

void Background::on_stop(std::function<void()> hook) {
  {
    std::lock_guard lock(impl_->mu);
    // Test and insertion share stop()'s lock, so a hook is either taken by stop() or run below,
    // not lost between.
    if (!impl_->stopping.load()) {
      impl_->stop_hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

std::vector<std::string> Background::join(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> finished;
  std::vector<std::string> left;
  {
    std::unique_lock lock(impl_->mu);
    impl_->done_cv.wait_until(lock, deadline, [&] {
      for (const Worker& w : impl_->workers)
        if (!w.done) return false;
      return true;
    });
    finished = impl_->take_finished_locked();
    for (Worker& w : impl_->workers) {
      left.push_back(w.name);
      w.thread.detach();
    }
    // A detached worker still marks itself done through its record, so the record stays.
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
  return left;
}

bool Background::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(impl_->mu);
  // A zero or negative duration skips the wait and just reports whether the end has begun.
  if (d > std::chrono::nanoseconds::zero())
    impl_->sleep_cv.wait_for(lock, d, [&] { return impl_->stopping.load(); });
  return !impl_->stopping.load();
}

std::size_t Background::running() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const Worker& w : impl_->workers)
    if (!w.done) ++n;
  return n;
}

Background& background() {
  static Background* instance = new Background();
  return *instance;
}

}  // namespace zembra::platform
