#include "platform/clock.h"

#include <thread>

namespace zembra::platform {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(SystemTime start) : system_(start) {}

Clock::SystemTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return system_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::sleep_for(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) {
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::set_now(SystemTime t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace zembra::platform
