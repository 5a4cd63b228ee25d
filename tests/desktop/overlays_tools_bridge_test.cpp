// Overlays, the tool list and the Python entry through the bridge of the real running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "support/desktop_program.h"

using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::Program;

// One program serves the whole test, so each step builds on the state left by the earlier ones:
// the overlays created here are counted later, and the vault stays locked until the PIN steps near
// the end.
TEST(OverlaysAndToolsThroughTheBridge, PersonasToolListAndPythonEntry) {
  Program p;
  BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  // Overlays.
  EXPECT_EQ(b.ok("overlay_list"), json::array());
  // allowedTools travels as a string that must itself hold JSON text. The bare word vault_search
  // does not parse as an array, while ["vault_search"] below is accepted.
  EXPECT_EQ(b.refused("overlay_create", {{"name", "Bad"}, {"systemPrompt", "p"}, {"allowedTools", "vault_search"}}),
            "allowed_tools must be a JSON array of tool ID strings.");
  EXPECT_EQ(b.refused("overlay_create", {{"name", "  "}, {"systemPrompt", "p"}}), "Name and system prompt are required.");
  // No id is passed, so the program picks one and returns it; the later steps need it to address
  // this overlay.
  const std::string lawyer =
      b.ok("overlay_create", {{"name", "Lawyer"}, {"systemPrompt", "You are a careful lawyer."}, {"temperature", 0.2},
                            {"allowedTools", R"(["vault_search"])"}})
          .get<std::string>();
  EXPECT_EQ(b.ok("overlay_create", {{"id", "poet"}, {"name", "Poet"}, {"systemPrompt", "Rhyme."}}), "poet");
  EXPECT_EQ(b.ok("overlay_activate", {{"id", lawyer}}), true);
  EXPECT_EQ(b.refused("overlay_activate", {{"id", "nobody"}}), "NOT_FOUND: Overlay 'nobody' does not exist.");
  // Only one overlay is active at a time: this takes the flag from the lawyer, as the list below
  // shows.
  EXPECT_EQ(b.ok("overlay_activate", {{"id", "poet"}}), true);
  // Only the prompt is sent; the overlay must stay active through the update.
  EXPECT_EQ(b.ok("overlay_update", {{"id", "poet"}, {"systemPrompt", "Rhyme twice."}}), true);
  json list = b.ok("overlay_list");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], lawyer);
  EXPECT_EQ(list[0]["allowed_tools"], R"(["vault_search"])");
  EXPECT_EQ(list[0]["temperature"], 0.2);
  EXPECT_EQ(list[0]["is_active"], false);
  EXPECT_EQ(list[1]["system_prompt"], "Rhyme twice.");
  EXPECT_EQ(list[1]["is_active"], true);
  // The overlay deleted is the active one, which is allowed.
  EXPECT_EQ(b.ok("overlay_delete", {{"id", "poet"}}), true);
  EXPECT_EQ(b.ok("overlay_list").size(), 1u);

  // The tool list.
  json tools = b.ok("list_tools");
  ASSERT_EQ(tools.size(), 8u) << tools.dump();
  std::set<std::string> sensitive;
  for (const auto& t : tools)
    if (t["sensitive"] == true) sensitive.insert(t["id"].get<std::string>());
  EXPECT_EQ(sensitive, (std::set<std::string>{"fs_read", "fs_write", "vault_lock"}));

  // The Python entry: the governor first, then the size, then the refusal.
  EXPECT_EQ(b.refused("python_exec", {{"code", std::string(100001, 'x')}}),
            "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.");
  EXPECT_EQ(b.ok("identity_set_pin", {{"pin", "2468"}}), true);
  EXPECT_EQ(b.ok("identity_unlock", {{"pin", "2468"}})["vault_open"], true);
  // The same 100001 characters were refused for the missing session before the unlock; getting the
  // size message now proves the order of the two checks.
  EXPECT_EQ(b.refused("python_exec", {{"code", std::string(100001, 'x')}}), "PYTHON_EXEC: code exceeds 100KB limit");
  EXPECT_EQ(b.refused("python_exec", {{"code", ""}}), "PYTHON_EXEC: Python execution is not available in this build");
  // Only the start is compared, leaving the rest of the message free to change.
  EXPECT_TRUE(b.refused("python_exec", json::object()).starts_with("invalid args `code` for command `python_exec`"));
}
