#pragma once
// A private D-Bus session bus for a test (dbus-daemon with its socket in the test's folder), and a stand-in
// notification service on it that records every Notify it receives.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zembra::test {

class PrivateBus {
 public:
  // Starts dbus-daemon listening on `folder`/bus; address() is empty when it could not start.
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<platform::process::Child> daemon_;
  std::string address_;
};

struct RecordedNotify {
  std::string app_name;
  std::string summary;
  std::string body;
};

class NotificationStandIn {
 public:
  // Owns org.freedesktop.Notifications on the bus at `address`, listing `capabilities`.
  NotificationStandIn(const std::string& address, std::vector<std::string> capabilities);
  ~NotificationStandIn();
  bool ready() const { return ready_; }
  std::vector<RecordedNotify> calls() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ready_ = false;
};

}  // namespace zembra::test
