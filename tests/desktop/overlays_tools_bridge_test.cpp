// Overlays, the tool list and the Python entry through the bridge of the real running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "support/desktop_program.h"

using nlohmann::json;
using zembra::test::Program;

TEST(OverlaysAndToolsThroughTheBridge, PersonasToolListAndPythonEntry) {
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  auto call = [&](const std::string& command, const json& args = json::object()) {
    auto r = p.ipc(base, token, command, args.dump());
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return std::make_pair(0, json());
    return std::make_pair(r->status, json::parse(r->body, nullptr, false));
  };
  auto ok = [&](const std::string& command, const json& args = json::object()) {
    auto [status, body] = call(command, args);
    EXPECT_EQ(status, 200) << command << " " << body.dump();
    return body;
  };
  auto refused = [&](const std::string& command, const json& args) {
    auto [status, body] = call(command, args);
    EXPECT_EQ(status, 400) << command << " " << body.dump();
    return body.is_string() ? body.get<std::string>() : body.dump();
  };
  for (int i = 0; i < 300; ++i) {
    auto r = p.ipc(base, token, "overlay_list");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Overlays.
  EXPECT_EQ(ok("overlay_list"), json::array());
  EXPECT_EQ(refused("overlay_create", {{"name", "Bad"}, {"systemPrompt", "p"}, {"allowedTools", "vault_search"}}),
            "allowed_tools must be a JSON array of tool ID strings.");
  EXPECT_EQ(refused("overlay_create", {{"name", "  "}, {"systemPrompt", "p"}}), "Name and system prompt are required.");
  const std::string lawyer =
      ok("overlay_create", {{"name", "Lawyer"}, {"systemPrompt", "You are a careful lawyer."}, {"temperature", 0.2},
                            {"allowedTools", R"(["vault_search"])"}})
          .get<std::string>();
  EXPECT_EQ(ok("overlay_create", {{"id", "poet"}, {"name", "Poet"}, {"systemPrompt", "Rhyme."}}), "poet");
  EXPECT_EQ(ok("overlay_activate", {{"id", lawyer}}), true);
  EXPECT_EQ(refused("overlay_activate", {{"id", "nobody"}}), "NOT_FOUND: Overlay 'nobody' does not exist.");
  EXPECT_EQ(ok("overlay_activate", {{"id", "poet"}}), true);
  EXPECT_EQ(ok("overlay_update", {{"id", "poet"}, {"systemPrompt", "Rhyme twice."}}), true);
  json list = ok("overlay_list");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], lawyer);
  EXPECT_EQ(list[0]["allowed_tools"], R"(["vault_search"])");
  EXPECT_EQ(list[0]["temperature"], 0.2);
  EXPECT_EQ(list[0]["is_active"], false);
  EXPECT_EQ(list[1]["system_prompt"], "Rhyme twice.");
  EXPECT_EQ(list[1]["is_active"], true);
  EXPECT_EQ(ok("overlay_delete", {{"id", "poet"}}), true);
  EXPECT_EQ(ok("overlay_list").size(), 1u);

  // The tool list.
  json tools = ok("list_tools");
  ASSERT_EQ(tools.size(), 8u) << tools.dump();
  std::set<std::string> sensitive;
  for (const auto& t : tools)
    if (t["sensitive"] == true) sensitive.insert(t["id"].get<std::string>());
  EXPECT_EQ(sensitive, (std::set<std::string>{"fs_read", "fs_write", "vault_lock"}));

  // The Python entry: the governor first, then the size, then the refusal.
  EXPECT_EQ(refused("python_exec", {{"code", std::string(100001, 'x')}}),
            "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.");
  EXPECT_EQ(ok("identity_set_pin", {{"pin", "2468"}}), true);
  EXPECT_EQ(ok("identity_unlock", {{"pin", "2468"}})["vault_open"], true);
  EXPECT_EQ(refused("python_exec", {{"code", std::string(100001, 'x')}}), "PYTHON_EXEC: code exceeds 100KB limit");
  EXPECT_EQ(refused("python_exec", {{"code", ""}}), "PYTHON_EXEC: Python execution is not available in this build");
  EXPECT_TRUE(refused("python_exec", json::object()).starts_with("invalid args `code` for command `python_exec`"));
}
