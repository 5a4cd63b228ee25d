#pragma once
// A blocking mutex that serves its waiters in arrival order (a ticket lock). For work that holds a lock for
// a long time while others queue behind it, where the order of the queue matters (the last request to
// arrive is served last). Meets the Lockable requirements, so std::unique_lock and std::lock_guard work.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zembra::util {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(guard, [&] { return now_serving_ == ticket; });
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    if (now_serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

  // Holders and waiters: 0 when free, 1 when held, 1 + n with n waiting.
  std::uint64_t queued() const {
    std::lock_guard guard(mu_);
    return next_ticket_ - now_serving_;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++now_serving_;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;  // handed to the next arrival
  std::uint64_t now_serving_ = 0;  // the ticket that holds the lock (or may take it)
};

}  // namespace zembra::util
