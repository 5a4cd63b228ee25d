/*
 * Keeps one optional session behind a mutex and decides from it whether a named tool may run. Each
 * function takes the lock itself, so none may call another while holding it.
 */
#include "governor/governor.h"

namespace zembra::governor {

Governor::Governor()
    : blocked_commands{"rm", "del", "rd", "mkfs", "dd", "format", "shred", "wget", "curl"},
      blocked_paths{"/etc", "C:\\Windows", ".env", "zembra.db"} {}

std::optional<Session> Governor::session() const {
  std::lock_guard lock(mu_);
  return slot_;
}

void set_session(Governor& g) {
  std::lock_guard lock(g.mu_);
  g.slot_ = Session{true};
}

void clear_session(Governor& g) {
  std::lock_guard lock(g.mu_);
  // The slot is kept rather than emptied, so check_tool_access answers VAULT_LOCKED instead of
  // AUTH_REQUIRED.
  if (g.slot_) g.slot_->unlocked = false;
}

Result<void> check_tool_access(const Governor& g, std::string_view name) {
  std::lock_guard lock(g.mu_);
  if (name == "chat" || name == "web_search") return {};
  if (!g.slot_) return fail("AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.");
  if (!g.slot_->unlocked) return fail("VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
  return {};
}

}  // namespace zembra::governor
