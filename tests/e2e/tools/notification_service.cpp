// The end-to-end tests' notification service: starts a private session bus in the folder given, owns
// org.freedesktop.Notifications on it (listing "body-markup"), prints "BUS <address>" once ready and then
// one JSON line per Notify received, until its standard input closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/notification_bus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notification_service <folder>\n");
    return 2;
  }
  zembra::test::PrivateBus bus(argv[1]);
  if (bus.address().empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  zembra::test::NotificationStandIn service(bus.address(), {"body", "body-markup"});
  if (!service.ready()) {
    std::fprintf(stderr, "could not own the notification name\n");
    return 1;
  }
  std::cout << "BUS " << bus.address() << std::endl;
  std::size_t reported = 0;
  std::atomic<bool> closed{false};
  std::thread watcher([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    closed = true;
  });
  for (;;) {
    auto calls = service.calls();
    for (; reported < calls.size(); ++reported) {
      const auto& c = calls[reported];
      std::cout << nlohmann::json{{"app", c.app_name}, {"summary", c.summary}, {"body", c.body}}.dump() << std::endl;
    }
    if (closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  watcher.join();
  return 0;
}
