#pragma once
// The window's access table for framework and plugin commands ("plugin:<module>|<command>"): one
// capability bound to the window "main", local content only, built once with the application context.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::ui_host {

// Where a request comes from: the embedded bundle as served by our bridge, or anything else.
enum class RequestOrigin { Local, Remote };

struct Grant {
  std::vector<std::string> windows;  // label patterns; only "main"
  std::optional<int> scope;          // number of a command scope, for plugin:shell|execute
};

// One allow entry of the shell execute scope (the shell module's scope keys).
struct ExecuteScopeEntry {
  std::string name;
  std::optional<bool> sidecar;
  std::optional<std::string> cmd;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
};

class AccessTable {
 public:
  // Lets through the program's own commands from the local origin; looks every other request up under
  // its full key. Fails with "Command {} not allowed by ACL" when no grant matches.
  Result<const Grant*> check(std::string_view command, std::string_view window_label, RequestOrigin origin) const;

  std::size_t size() const { return grants_.size(); }
  const std::map<std::string, Grant, std::less<>>& grants() const { return grants_; }
  const std::vector<ExecuteScopeEntry>& execute_scope() const { return execute_scope_; }

 private:
  friend AccessTable build_access_table();
  std::map<std::string, Grant, std::less<>> grants_;
  std::vector<ExecuteScopeEntry> execute_scope_;  // command scope 1
};

// The capability resolved into its table: 125 allowed keys, an empty denied table, one command scope.
AccessTable build_access_table();

// True for "plugin:…" names (framework and plugin commands); false for the program's own commands.
bool is_plugin_command(std::string_view command);

// The shell module's rule for open targets when the configuration has no shell settings.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool shell_open_target_allowed(std::string_view target);

}  // namespace zembra::ui_host
