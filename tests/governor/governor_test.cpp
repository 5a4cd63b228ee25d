/*
 * Pins the governor's two block lists to fixed contents and walks its session slot through three
 * states: empty, unlocked after set_session, and present but locked after clear_session. In the
 * second test one Governor carries the state from step to step, so the order of its calls matters.
 */
#include "governor/governor.h"

#include <gtest/gtest.h>

using zembra::governor::Governor;

TEST(Governor, BlockedSetsAreExactlyTheFixedOnes) {
  Governor g;
  EXPECT_EQ(g.blocked_commands,
            (std::set<std::string>{"rm", "del", "rd", "mkfs", "dd", "format", "shred", "wget", "curl"}));
  EXPECT_EQ(g.blocked_paths, (std::set<std::string>{"/etc", "C:\\Windows", ".env", "zembra.db"}));
}

TEST(Governor, SessionStatesGateTheTools) {
  Governor g;
  const std::string auth = "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.";
  const std::string locked = "VAULT_LOCKED: The vault is locked. Call identity_unlock first.";
  auto outcome = [&](std::string_view name) {
    auto r = check_tool_access(g, name);
    return r ? std::string("ok") : r.error().message;
  };
  // No session: only chat and web search.
  EXPECT_EQ(outcome("chat"), "ok");
  EXPECT_EQ(outcome("web_search"), "ok");
  EXPECT_EQ(outcome("vault_search"), auth);
  EXPECT_EQ(outcome("Chat"), auth);  // exact, case-sensitive names
  zembra::governor::clear_session(g);  // locking without a session changes nothing
  EXPECT_FALSE(g.session().has_value());

  zembra::governor::set_session(g);
  EXPECT_EQ(outcome("vault_search"), "ok");
  EXPECT_EQ(outcome("python_exec"), "ok");

  zembra::governor::clear_session(g);
  // The slot keeps its session with unlocked turned off instead of becoming empty, which is why
  // the refusal below is VAULT_LOCKED and no longer AUTH_REQUIRED.
  ASSERT_TRUE(g.session().has_value());
  EXPECT_FALSE(g.session()->unlocked);
  EXPECT_EQ(outcome("vault_sync"), locked);
  EXPECT_EQ(outcome("chat"), "ok");
}
