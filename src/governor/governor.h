#pragma once
// The tool-safety governor held in AppState: the blocked command names and path texts, and the session
// slot that unlocking the vault opens. check_tool_access is asked before a tool or a guarded command runs.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::governor {

struct Session {
  bool unlocked = false;
};

struct Governor {
  // "rm", "del", "rd", "mkfs", "dd", "format", "shred", "wget", "curl".
  const std::set<std::string> blocked_commands;
  // "/etc", "C:\Windows", ".env", "zembra.db".
  const std::set<std::string> blocked_paths;

  Governor();

  // The session slot: empty (no session), unlocked, or locked. Not stored: a restart starts empty.
  std::optional<Session> session() const;

 private:
  friend void set_session(Governor&);
  friend void clear_session(Governor&);
  friend Result<void> check_tool_access(const Governor&, std::string_view);
  mutable std::mutex mu_;
  std::optional<Session> slot_;
};

// Puts an unlocked session into the slot, replacing any earlier one.
void set_session(Governor& g);
// Locks a session that exists; an empty slot stays empty.
void clear_session(Governor& g);
// "chat" and "web_search" are always allowed; everything else needs an unlocked session:
// "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence." or
// "VAULT_LOCKED: The vault is locked. Call identity_unlock first.".
Result<void> check_tool_access(const Governor& g, std::string_view name);

}  // namespace zembra::governor
