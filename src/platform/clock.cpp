#include "platform/clock.h"

#include "platform/background.h"

namespace zembra::platform {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  // Ends early once the program's end has begun, so no loop holds the end up with its pause.
  void sleep_for(Duration d) override { (void)background().sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
  static RealClock* clock = new RealClock();  // never destroyed: threads may sleep while the process ends
  return *clock;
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
