#pragma once
// One running instance per user: the first launch holds a lock file and listens on a Unix socket in the
// runtime folder; a later launch hands its argument list and working folder over that socket and ends.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/result.h"

namespace zembra::ui_host {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // Another instance runs and has been handed this launch's arguments.
  struct HandedOver {};

  // Takes the lock in `dir` (the runtime folder) and listens, calling `on_second_launch` on the listener
  // thread for every later launch; or hands `launch` to the instance that holds the lock. A holder that
  // neither answers nor lets the lock go (one still starting or still ending) is waited for up to
  // `holder_wait`.
  static Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire(
      const std::filesystem::path& dir, const SecondLaunch& launch, Callback on_second_launch,
      std::chrono::milliseconds holder_wait = std::chrono::seconds(10));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Callback callback_;
  std::thread thread_;
};

inline constexpr const char* kInstanceSocketName = "com.zembra.desktop.sock";
inline constexpr const char* kInstanceLockName = "com.zembra.desktop.lock";

}  // namespace zembra::ui_host
