#pragma once
// The time seam: code that reads the time or sleeps takes a Clock&, so tests can run time-based logic
// at once with ManualClock. real_clock() is the process-wide system clock.
#include <chrono>
#include <mutex>
#include <vector>

namespace zembra::platform {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;          // wall-clock time (UTC)
  virtual SteadyTime steady_now() const = 0;   // monotonic time for intervals and deadlines
  // Blocks the calling thread (ManualClock: advances). The real clock's sleep ends early once the
  // program's end has begun (platform/background.h).
  virtual void sleep_for(Duration d) = 0;
};

Clock& real_clock();

// A clock that moves only when told to. sleep_for() returns at once after advancing both times by the
// requested amount and recording it, so loops that sleep run at full speed in tests. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{std::chrono::seconds(1'700'000'000)});
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  void sleep_for(Duration d) override;

  void advance(Duration d);
  void set_now(SystemTime t);             // moves wall-clock time only (may go backwards)
  std::vector<Duration> sleeps() const;   // every sleep_for request, in order

 private:
  mutable std::mutex mu_;
  SystemTime system_;
  SteadyTime steady_{};
  std::vector<Duration> sleeps_;
};

}  // namespace zembra::platform
