#pragma once
// The program's background threads and their orderly end.
//
//   platform::background().spawn("crash relay", [] { relay_crash_reports(); });  // joined at the end
//   while (!platform::stopping()) { check(); platform::real_clock().sleep_for(30s); }
//
// At the end the program calls stop(): stopping() turns true, sleeps of the real clock return at once
// (and from then on), HTTP transfers in progress end as "cancelled", and nothing new is started. Then
// join(limit) waits for every thread started here, so none of them outlives what it uses. Work that
// checks nothing is simply waited for, up to the limit.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zembra::platform {

class Background {
 public:
  Background();
  ~Background();  // stop() and join() without a limit
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `work` on a thread of its own; `name` appears in the log when it has to be waited for. After
  // stop() nothing starts and false comes back. An exception that escapes `work` is logged.
  bool spawn(std::string name, std::function<void()> work);

  bool stopping() const;
  // Begins the end (see above). Idempotent; any thread.
  void stop();

  // Calls `hook` once when the end begins (at once if it already has), outside any lock of this object:
  // for a long-lived thread started here that waits on a condition of its own, so it can wake and end.
  void on_stop(std::function<void()> hook);

  // Waits until every thread started by spawn() has ended, at most `limit`, and joins them. Returns the
  // names of those still running at the limit (they are detached and left to the process's end).
  std::vector<std::string> join(std::chrono::milliseconds limit);

  // Sleeps for `d`, shorter when stop() comes first. False when the end has begun.
  bool sleep_for(std::chrono::nanoseconds d);

  // Threads started here that have not ended yet.
  std::size_t running() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The program's one instance (never destroyed: threads may still ask it while the process ends).
Background& background();
inline bool stopping() { return background().stopping(); }

}  // namespace zembra::platform
