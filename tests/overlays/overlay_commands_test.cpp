// The overlay commands through the dispatcher on a real SQLCipher database, and the tool gate the chat
// turn asks for every tool call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"
#include "overlays/active_overlay.h"

namespace zembra {
namespace {

// Commands are called by name with JSON arguments, as the dispatcher receives them, and answer
// with JSON text or with "ERR:" and a message. The tests share the pool with the commands, so they
// can also write rows that the commands would refuse.
class Overlays : public test::DbTest {
 protected:
  void SetUp() override {
    pool = std::make_shared<db::DbPool>(open());
    h.state.manage(pool);
    h.state.manage(std::make_shared<main::AppState>());
    main::register_agent_commands(h.d());
  }
  void TearDown() override { pool->close(); }

  std::string call(const std::string& name, const nlohmann::json& args) { return h.call(name, main::Payload(args)); }
  // A success is a JSON string, so parsing it takes the quotes off the id. An error text is not
  // JSON and is handed back as it is.
  std::string create(nlohmann::json args) {
    auto r = call("overlay_create", args);
    return r.starts_with("ERR:") ? r : nlohmann::json::parse(r).get<std::string>();
  }
  // Expects success: an "ERR:" reply would make the parse throw and fail the test.
  nlohmann::json list() { return nlohmann::json::parse(call("overlay_list", nlohmann::json::object())); }
  std::vector<std::string> active_ids() {
    std::vector<std::string> out;
    for (const auto& o : list())
      if (o["is_active"].get<bool>()) out.push_back(o["id"]);
    return out;
  }
  // Asks the gate directly, without the dispatcher, and turns both outcomes into text so that a
  // table can compare them.
  std::string gate(const std::string& tool) {
    auto r = overlays::check_tool_allowed(*pool, tool);
    return r ? "allowed" : r.error().message;
  }

  std::shared_ptr<db::DbPool> pool;
  test::DispatchHarness h;
};

TEST_F(Overlays, CreateChecksRunInOrderWithTheirTexts) {
  const std::string tools_text = "ERR:allowed_tools must be a JSON array of tool ID strings.";
  const std::string bias_text = "ERR:rag_weight_bias must be a JSON object mapping extensions to weights.";
  const std::string required = "ERR:Name and system prompt are required.";
  struct Case {
    nlohmann::json args;
    std::string want;  // "id" = accepted
  };
  // The rows with several faults fix the order: allowedTools, then ragWeightBias, then name and
  // prompt. Blanks around the JSON are fine, but text after it is not. The weights themselves are
  // not checked, so {"md": "x"} passes. An ideographic space counts as blank, and null counts as
  // left out.
  const Case cases[] = {
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", "[]"}}, "id"},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", " [\"a\", \"b\"] \n"}}, "id"},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", "[1]"}}, tools_text},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", "web_search"}}, tools_text},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", "[\"a\"] x"}}, tools_text},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", "{}"}}, tools_text},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"ragWeightBias", "{}"}}, "id"},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"ragWeightBias", "{\"pdf\": 2, \"md\": \"x\"}"}}, "id"},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"ragWeightBias", "[]"}}, bias_text},
      {{{"name", " \t"}, {"systemPrompt", "p"}}, required},
      {{{"name", "n"}, {"systemPrompt", "\u3000 "}}, required},
      {{{"name", ""}, {"systemPrompt", ""}, {"allowedTools", "[1]"}, {"ragWeightBias", "[]"}}, tools_text},
      {{{"name", ""}, {"systemPrompt", ""}, {"ragWeightBias", "[]"}}, bias_text},
      {{{"name", "n"}, {"systemPrompt", "p"}, {"allowedTools", nullptr}, {"temperature", nullptr}}, "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string r = create(c.args);
    // The id is generated, so an accepted row is checked only for not being an error.
    if (c.want == "id") EXPECT_FALSE(r.starts_with("ERR:")) << r;
    else EXPECT_EQ(r, c.want);
  }
  // A failed check wrote nothing: only the accepted ones are there.
  EXPECT_EQ(list().size(), 5u);
  // Wrong JSON types are the dispatcher's argument errors.
  EXPECT_TRUE(call("overlay_create", {{"name", "n"}, {"systemPrompt", "p"}, {"temperature", "hot"}}).starts_with("ERR:invalid args"));
}

TEST_F(Overlays, CreateOrReplaceListAndTheirReplies) {
  EXPECT_EQ(call("overlay_list", nlohmann::json::object()), "[]");
  // The blanks around the prompt must come back in the list: create refuses a prompt that is only
  // blanks but does not trim one.
  const std::string a = create({{"name", "Same"}, {"systemPrompt", "  padded  "}});
  // Names need not be unique; the id alone tells two overlays apart.
  const std::string b = create({{"name", "Same"}, {"systemPrompt", "p"}});
  // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  // An id given by the caller is used as it stands and need not be a UUID.
  EXPECT_EQ(create({{"id", "Custom ID"}, {"name", "C"}, {"systemPrompt", "c"}, {"temperature", 0.25},
                    {"allowedTools", "[\"vault_search\"]"}, {"ragWeightBias", "{\"pdf\":1.5}"}}),
            "Custom ID");
  ASSERT_EQ(call("overlay_activate", {{"id", a}}), "true");

  // The written reply: keys in order, the tool list and the weighting as JSON strings, null temperature.
  EXPECT_EQ(call("overlay_list", nlohmann::json::object()),
            R"([{"id":")" + a + R"(","name":"Same","system_prompt":"  padded  ","is_active":true,"temperature":null,)"
            R"("allowed_tools":null,"rag_weight_bias":null},)"
            R"({"id":")" + b + R"(","name":"Same","system_prompt":"p","is_active":false,"temperature":null,)"
            R"("allowed_tools":null,"rag_weight_bias":null},)"
            R"({"id":"Custom ID","name":"C","system_prompt":"c","is_active":false,"temperature":0.25,)"
            R"("allowed_tools":"[\"vault_search\"]","rag_weight_bias":"{\"pdf\":1.5}"})"
            "]");

  // Replacing the active one in place: same id, same place, still active, left-out optionals cleared.
  ASSERT_TRUE(pool->execute("UPDATE overlays SET temperature = 0.9, allowed_tools = '[]' WHERE id = ?1", {a}));
  const auto created = pool->query_value("SELECT created_at FROM overlays WHERE id = ?1", {a});
  // Backdated because the timestamps go down to whole seconds: a replacement within the same
  // second would otherwise leave updated_at looking unchanged.
  ASSERT_TRUE(pool->execute("UPDATE overlays SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00' WHERE id = ?1", {a}));
  EXPECT_EQ(create({{"id", a}, {"name", "Renamed"}, {"systemPrompt", "new"}}), a);
  auto l = list();
  // Still three rows, so create with a known id replaced the row and added none.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["id"], a);
  EXPECT_EQ(l[0]["name"], "Renamed");
  EXPECT_EQ(l[0]["system_prompt"], "new");
  EXPECT_EQ(l[0]["is_active"], true);
  // The SQL above had set 0.9 and '[]'. The call left both out, so null here shows that old values
  // are not carried over.
  EXPECT_TRUE(l[0]["temperature"].is_null());
  EXPECT_TRUE(l[0]["allowed_tools"].is_null());
  // created_at and the active flag survive, while updated_at moves on.
  EXPECT_EQ((*pool->query_value("SELECT created_at FROM overlays WHERE id = ?1", {a}))->as_text(), "2001-01-01 00:00:00");
  EXPECT_NE((*pool->query_value("SELECT updated_at FROM overlays WHERE id = ?1", {a}))->as_text(), "2001-01-01 00:00:00");
  (void)created;
}

TEST_F(Overlays, UpdateDeleteAndActivate) {
  const std::string a = create({{"name", "A"}, {"systemPrompt", "a"}});
  const std::string b = create({{"name", "B"}, {"systemPrompt", "b"}});
  // An unknown id is an error for update and activate, but not for delete further down.
  EXPECT_EQ(call("overlay_update", {{"id", "ghost"}, {"systemPrompt", "x"}}), "ERR:NOT_FOUND: Overlay 'ghost' does not exist.");
  EXPECT_EQ(call("overlay_update", {{"id", a}, {"systemPrompt", "  "}}), "true");  // blank accepted here
  EXPECT_EQ(list()[0]["system_prompt"], "  ");

  EXPECT_EQ(call("overlay_activate", {{"id", a}}), "true");
  // Activating the overlay that is already active succeeds and changes nothing.
  EXPECT_EQ(call("overlay_activate", {{"id", a}}), "true");
  EXPECT_EQ(active_ids(), std::vector<std::string>{a});
  EXPECT_EQ(call("overlay_activate", {{"id", b}}), "true");
  EXPECT_EQ(active_ids(), std::vector<std::string>{b});
  // An unknown id: the deactivation has happened, none is active afterwards.
  EXPECT_EQ(call("overlay_activate", {{"id", "ghost"}}), "ERR:NOT_FOUND: Overlay 'ghost' does not exist.");
  EXPECT_TRUE(active_ids().empty());

  // The failed call left none active, so b must be activated again before the delete can show what
  // happens to an active overlay.
  EXPECT_EQ(call("overlay_activate", {{"id", b}}), "true");
  EXPECT_EQ(call("overlay_delete", {{"id", b}}), "true");  // deleting the active one leaves none active
  EXPECT_EQ(call("overlay_delete", {{"id", b}}), "true");  // a missing id is no error
  EXPECT_TRUE(active_ids().empty());
  EXPECT_EQ(list().size(), 1u);
  // A missing id argument is refused by the dispatcher, unlike an id that matches no row.
  EXPECT_TRUE(call("overlay_delete", nlohmann::json::object()).starts_with("ERR:invalid args"));
}

// Activation first clears the old active overlay and then sets the new one. If two calls
// interleaved between those steps, two overlays could end up active.
TEST_F(Overlays, ConcurrentActivationsLeaveExactlyOneActive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(create({{"name", "o" + std::to_string(i)}, {"systemPrompt", "p"}}));
  // From the second round on, one overlay is already active when the threads start.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed. The replies are read after the joins.
    std::vector<std::string> replies(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
      threads.emplace_back([&, i] { replies[i] = call("overlay_activate", {{"id", ids[i]}}); });
    for (auto& t : threads) t.join();
    for (const auto& r : replies) EXPECT_EQ(r, "true");
    // Which thread comes last is not fixed, so only the number of active overlays is checked, not
    // the id.
    EXPECT_EQ(active_ids().size(), 1u) << "round " << round;
  }
}

TEST_F(Overlays, ToolGate) {
  struct Case {
    std::optional<std::string> allowed;  // the active overlay's stored text; none = NULL
    std::string tool;
    std::string want;
  };
  const std::string blocked_health = "TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'system_health'.";
  // NULL means no restriction, while "[]" permits nothing. Names are compared with case. One
  // element that is not a string spoils the whole list, even when the wanted tool is in it, and an
  // object is refused even when it has the tool as a key.
  const Case cases[] = {
      {std::nullopt, "system_health", "allowed"},
      {"[]", "system_health", blocked_health},
      {"[\"vault_search\"]", "vault_search", "allowed"},
      {"[\"vault_search\"]", "system_health", blocked_health},
      {"[\"System_Health\"]", "system_health", blocked_health},
      {" [\"system_health\"] ", "system_health", "allowed"},
      {"not json", "system_health", blocked_health},       // fails closed
      {"[\"system_health\", 3]", "system_health", blocked_health},
      {"{\"system_health\": true}", "system_health", blocked_health},
  };
  EXPECT_EQ(gate("system_health"), "allowed");  // no overlay at all
  const std::string id = create({{"name", "G"}, {"systemPrompt", "g"}});
  // An overlay that exists but is not active restricts nothing.
  EXPECT_EQ(gate("system_health"), "allowed");  // none active
  ASSERT_EQ(call("overlay_activate", {{"id", id}}), "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed.value_or("NULL"));
    // Written by SQL because overlay_create would refuse texts such as "not json". An empty
    // optional is stored as NULL.
    ASSERT_TRUE(pool->execute("UPDATE overlays SET allowed_tools = ?1 WHERE id = ?2", {c.allowed, id}));
    EXPECT_EQ(gate(c.tool), c.want);
  }
  // A value that is not text (a restored or synced row) also refuses.
  ASSERT_TRUE(pool->execute("UPDATE overlays SET allowed_tools = 7 WHERE id = ?1", {id}));
  EXPECT_EQ(gate("system_health"), blocked_health);
  // A failed query refuses.
  pool->close();
  // The refusal reads the same as for a tool that is not on the list, so the caller cannot tell a
  // database failure from a real block.
  EXPECT_EQ(gate("vault_search"), "TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'vault_search'.");
}

}  // namespace
}  // namespace zembra
