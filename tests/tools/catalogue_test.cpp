// The tool catalogue, the reader of tool-call blocks in a model answer and the validator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "tools/tools.h"

namespace zembra {
namespace {

using records::ToolCall;

// `required` is compared as a vector, so the order of the argument names counts too. A `max` of 0
// does not mean that arguments must be empty: the validation table below passes a 10000-character
// string to `system_health`.
TEST(ToolCatalogue, HoldsTheEightToolsWithTheirTextsLimitsAndFlags) {
  struct Row {
    const char* id;
    const char* description;
    std::vector<std::string> required;
    std::size_t max;
    bool sensitive;
  };
  const Row rows[] = {
      {"web_search", "Search the web for current information.", {"query"}, 500, false},
      {"vault_search", "Search indexed documents in the local knowledge vault.", {"query"}, 500, false},
      {"system_health", "Retrieve real-time system health telemetry (CPU, RAM, Status).", {}, 0, false},
      {"vault_stats", "Retrieve document indexing statistics and storage totals from the vault.", {}, 0, false},
      {"vault_list_folders", "Retrieve the list of folder paths currently indexed in the vault.", {}, 0, false},
      {"fs_read", "Read a file from the vault-sandboxed filesystem.", {"path"}, 1024, true},
      {"fs_write", "Write content to a file (vault-sandboxed).", {"path", "content"}, 65536, true},
      {"vault_lock", "Lock the knowledge vault.", {}, 0, true},
  };
  const auto cat = tools::tool_catalogue();
  // Together with the eight distinct ids looked up below, the exact size rules out any further
  // tool. A new tool needs a row here and a new count in the list test as well.
  ASSERT_EQ(cat.size(), 8u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    ASSERT_TRUE(cat.contains(r.id));
    const auto& d = cat.at(r.id);
    EXPECT_EQ(d.id, r.id);
    EXPECT_EQ(d.description, r.description);
    EXPECT_EQ(d.required_args, r.required);
    EXPECT_EQ(d.max_arg_chars, r.max);
    EXPECT_EQ(d.sensitive, r.sensitive);
  }
}

TEST(ToolCatalogue, ListReplyHasOneObjectPerToolWithIdDescriptionAndSensitive) {
  auto list = nlohmann::json::parse(tools::list_tools_reply());
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 8u);
  std::set<std::string> ids, sensitive;
  for (const auto& o : list) {
    // Exactly three members, so the argument names and length limits of the definitions stay out
    // of the reply.
    ASSERT_EQ(o.size(), 3u) << o.dump();
    ids.insert(o["id"].get<std::string>());
    if (o["sensitive"].get<bool>()) sensitive.insert(o["id"].get<std::string>());
    EXPECT_EQ(o["description"], tools::tool_catalogue().at(o["id"].get<std::string>()).description);
  }
  // Eight distinct ids from eight objects: no tool is listed twice.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(sensitive, (std::set<std::string>{"fs_read", "fs_write", "vault_lock"}));
  // Keys are written in the order id, description, sensitive.
  const std::string text = tools::list_tools_reply();
  // The order has to be checked on the raw text because `nlohmann::json` sorts object keys when
  // parsing. Position 1 is directly after the opening bracket, which also pins the compact form
  // without white space.
  EXPECT_EQ(text.find(R"({"id":")"), 1u);
  EXPECT_NE(text.find(R"(","description":")"), std::string::npos);
  EXPECT_NE(text.find(R"(","sensitive":)"), std::string::npos);
}

// Keeps order and repeats, so comparing the result checks the number and sequence of the calls as
// well as their names.
std::vector<std::string> ids_of(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.id);
  return out;
}

TEST(ToolCallBlocks, ScanTable) {
  const std::string ok = R"({"id":"vault_stats","args":{}})";
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  };
  // A body runs from just after the opening fence to the next three backticks, even when those sit
  // inside a JSON string. In the `a```b` case the body therefore stops after `"a`, is not valid
  // JSON and yields no call. A bad block is skipped without ending the scan, as the `{broken` case
  // shows. Both the object form and the two-element array form are accepted, and the arguments may
  // be null or a plain number but not absent.
  const Case cases[] = {
      {"no block at all", {}},
      {"```tool " + ok, {}},                                    // never closed
      {"```tool\n" + ok + "\n```", {"vault_stats"}},
      {"```tool" + ok + "```", {"vault_stats"}},                // closing fence on the same line
      {"```tool\n{broken\n```\ntext\n```tool\n" + ok + "\n```", {"vault_stats"}},
      {"```tool\n" + ok + "\n```\n```tool\n[\"system_health\", null]\n```", {"vault_stats", "system_health"}},
      {"```tool\n{\"id\":\"web_search\",\"args\":{\"query\":\"a```b\"}}\n```", {}},  // cut at the inner fence
      {"```tool\n{\"id\":\"vault_stats\"}\n```", {}},         // args missing
      {"```tool\n{\"id\":\"x\",\"args\":1,\"id\":\"y\"}\n```", {}},  // repeated member
      {"```tool\n{\"id\":\"x\",\"args\":1} extra\n```", {}},  // trailing characters
      {"```tool\n\u3000" + ok + "\u00a0\n```", {"vault_stats"}},  // Unicode white space trimmed
      {"```tools\n" + ok + "\n```", {}},                       // "s" becomes part of the body
      {"```tool\n\n```", {}},                                   // empty body
      {"```tool\n{\"id\":\"a\",\"args\":{},\"more\":[1]}\n```", {"a"}},  // other members ignored
      {"```tool " + ok + "``` then ```tool " + ok, {"vault_stats"}},  // the second is unclosed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ids_of(tools::parse_tool_calls(c.answer)), c.ids);
  }
  // The table compares ids only, so this checks that the second array element arrives as the
  // call's arguments.
  auto calls = tools::parse_tool_calls("```tool\n[\"fs_read\", {\"path\": \"/x\"}]\n```");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, nlohmann::json({{"path", "/x"}}));
}

TEST(ToolCallBlocks, AMegabyteOfFencesIsScannedInLinearTime) {
  std::string answer;
  std::size_t blocks = 0;
  // Each block is 40 characters long, so the loop makes 25000 of them, and every one must come
  // back as a call.
  for (; answer.size() < 1'000'000; ++blocks) answer += "```tool{\"id\":\"vault_stats\",\"args\":{}}```";
  // One opening fence followed by a megabyte without a closing one: the search for the end runs
  // through the whole text and finds nothing.
  std::string unclosed(1'000'000, 'x');
  unclosed = "```tool" + unclosed;
  // Opening fences back to back, with no JSON between them, so many starts must be handled without
  // producing a call.
  std::string opens;
  while (opens.size() < 1'000'000) opens += "```tool";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tools::parse_tool_calls(answer).size(), blocks);
  EXPECT_TRUE(tools::parse_tool_calls(unclosed).empty());
  EXPECT_TRUE(tools::parse_tool_calls(opens).empty());
  // The bound covers all three scans together. It is loose enough for slow machines and is there
  // to catch quadratic growth, not small slowdowns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Folds success and refusal into one string so that a single table column can hold either. The
// refusals all start with `TOOL_`, so none can be mistaken for "ok".
std::string check(const std::string& id, const nlohmann::json& args) {
  auto r = tools::validate_tool_call(ToolCall{id, args});
  return r ? "ok" : r.error().message;
}

TEST(ToolCallValidation, Table) {
  using J = nlohmann::json;
  const std::string s500(500, 'a'), s501(501, 'a');
  // 200 euro signs are 200 characters but 600 bytes in UTF-8. Their refusal under the limit of 500
  // shows that the "chars" in the message are counted as bytes.
  std::string three_byte;
  for (int i = 0; i < 200; ++i) three_byte += "\u20ac";
  const std::string s70k(70000, 'x');
  struct Case {
    std::string id;
    J args;
    std::string want;
  };
  // Names match case-sensitively. A required argument only has to be present, so a null `query`
  // passes, while arguments that are not an object count as lacking it; tools without required
  // arguments take any JSON value. The length limit applies to each top-level string, including
  // members the tool does not require, but not to strings nested in arrays. With two overlong
  // members the first by name is reported, so `content` is named before `path`.
  const Case cases[] = {
      {"WEB_SEARCH", J::object(), "TOOL_UNKNOWN: 'WEB_SEARCH' is not a registered tool."},
      {"nothing", J::object(), "TOOL_UNKNOWN: 'nothing' is not a registered tool."},
      {"system_health", "a string", "ok"},
      {"system_health", nullptr, "ok"},
      {"system_health", J{{"x", std::string(10000, 'y')}}, "ok"},
      {"web_search", J{{"query", nullptr}}, "ok"},
      {"web_search", J{{"query", s500}}, "ok"},
      {"web_search", J{{"query", s501}}, "TOOL_ARG_TOO_LONG: arg 'query' for 'web_search' exceeds 500 chars."},
      {"web_search", J{{"query", three_byte}}, "TOOL_ARG_TOO_LONG: arg 'query' for 'web_search' exceeds 500 chars."},
      {"web_search", J{{"query", "q"}, {"other", s501}}, "TOOL_ARG_TOO_LONG: arg 'other' for 'web_search' exceeds 500 chars."},
      {"web_search", J{{"query", "q"}, {"n", 1}, {"a", J::array({s501})}}, "ok"},  // only strings are measured
      {"web_search", "query", "TOOL_SCHEMA_ERR: tool 'web_search' requires argument 'query'."},
      {"web_search", J::object(), "TOOL_SCHEMA_ERR: tool 'web_search' requires argument 'query'."},
      {"fs_write", J{{"content", "x"}}, "TOOL_SCHEMA_ERR: tool 'fs_write' requires argument 'path'."},
      {"fs_write", J{{"path", "p"}}, "TOOL_SCHEMA_ERR: tool 'fs_write' requires argument 'content'."},
      {"fs_write", J{{"path", s70k}, {"content", s70k}},
       "TOOL_ARG_TOO_LONG: arg 'content' for 'fs_write' exceeds 65536 chars."},  // members by name
      {"fs_read", J{{"path", std::string(1024, 'p')}}, "ok"},
      {"vault_lock", J::array(), "ok"},
  };
  for (const Case& c : cases) {
    // Some arguments run to 140000 characters, so the failure trace keeps only the first 80.
    SCOPED_TRACE(c.id + " " + c.args.dump().substr(0, 80));
    EXPECT_EQ(check(c.id, c.args), c.want);
  }
  // A successful result carries the call together with its definition, so a caller can read the
  // `sensitive` flag without a second lookup.
  auto v = tools::validate_tool_call(ToolCall{"fs_read", {{"path", "/a"}}});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->call.id, "fs_read");
  EXPECT_TRUE(v->definition.sensitive);
}

}  // namespace
}  // namespace zembra
