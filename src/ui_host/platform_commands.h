#pragma once
// The framework and plugin commands the UI calls through the bridge ("plugin:window|minimize", ...),
// answered after the access table has let them through. Granted names that no module here handles fail
// with "Command {} not found".
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui_host/window.h"
#include "util/result.h"

namespace zembra::ui_host {

struct PlatformServices {
  AppHandle* app = nullptr;  // nullptr: no application handle (unit tests)
  // Registered plugin modules ("dialog", "shell", "notification", "fs", "updater"); the core modules
  // (app, event, path, window) are always there.
  std::set<std::string, std::less<>> plugins;
  // Hands an admitted target of plugin:shell|open to the desktop's default handler.
  std::function<Result<void>(const std::string& target)> open_target;
  // Local files plugin:shell|open admits besides the web addresses of its rule: the path to open, or an
  // error when the file may not be opened. Empty: no local file is admitted.
  std::function<Result<std::string>(const std::string& target)> admit_local_file;
  // Desktop notifications: whether a notification service answers, and showing one (title, body).
  // Unset: none answers and nothing is shown.
  std::function<bool()> notifications_available;
  std::function<Result<void>(const std::string& title, const std::string& body)> notify;
  // Sends an event to every listener of the UI (plugin:event|emit and emit_to).
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
};

class PlatformCommands {
 public:
  explicit PlatformCommands(PlatformServices services);

  // Runs one plugin command for the window `window_label`. The access check has already passed.
  Result<nlohmann::json> invoke(std::string_view command, const nlohmann::json& args, std::string_view window_label);

 private:
  Result<nlohmann::json> app_module(std::string_view cmd, const nlohmann::json& args);
  Result<nlohmann::json> event_module(std::string_view cmd, const nlohmann::json& args);
  Result<nlohmann::json> path_module(std::string_view cmd, const nlohmann::json& args);
  Result<nlohmann::json> window_module(std::string_view cmd, const nlohmann::json& args, std::string_view label);
  Result<nlohmann::json> dialog_module(std::string_view cmd, const nlohmann::json& args, std::string_view label);
  Result<nlohmann::json> shell_module(std::string_view cmd, const nlohmann::json& args);
  Result<nlohmann::json> notification_module(std::string_view cmd, const nlohmann::json& args);

  PlatformServices services_;
  std::atomic<long long> next_listener_id_{1};
};

// Starts the desktop's default handler (xdg-open) for a target, without a shell and without waiting.
Result<void> open_with_default_handler(const std::string& target);

// The open operation of this run: open_with_default_handler, or, when the test setting
// ZEMBRA_TEST_OPEN_LOG names a file, one that appends each target as a line to that file and starts nothing.
std::function<Result<void>(const std::string& target)> default_open_operation();

}  // namespace zembra::ui_host
