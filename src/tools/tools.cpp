/*
 * Finds tool calls in a model's answer, checks them against a fixed catalogue and lists that
 * catalogue as JSON. parse_tool_calls cuts out the fenced blocks and keeps those that deserialize,
 * without looking at whether the tool exists. validate_tool_call then takes one such call and
 * pairs it with its definition, or returns the error text. No state is kept between calls:
 * validation and listing each build their own catalogue.
 */
#include "tools/tools.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/record.h"
#include "util/utf8.h"

namespace zembra::tools {
namespace {

constexpr std::string_view kOpenFence = "```tool";
constexpr std::string_view kCloseFence = "```";

}  // namespace

std::unordered_map<std::string, ToolDefinition> tool_catalogue() {
  std::unordered_map<std::string, ToolDefinition> m;
  auto add = [&m](std::string id, std::string description, std::vector<std::string> required, std::size_t max,
                  bool sensitive) {
    // Copied before the emplace because argument evaluation order is unspecified: reading id there
    // could find it already moved into the definition.
    std::string key = id;
    m.emplace(std::move(key), ToolDefinition{std::move(id), std::move(description), std::move(required), max, sensitive});
  };
  add("web_search", "Search the web for current information.", {"query"}, 500, false);
  add("vault_search", "Search indexed documents in the local knowledge vault.", {"query"}, 500, false);
  add("system_health", "Retrieve real-time system health telemetry (CPU, RAM, Status).", {}, 0, false);
  add("vault_stats", "Retrieve document indexing statistics and storage totals from the vault.", {}, 0, false);
  add("vault_list_folders", "Retrieve the list of folder paths currently indexed in the vault.", {}, 0, false);
  add("fs_read", "Read a file from the vault-sandboxed filesystem.", {"path"}, 1024, true);
  add("fs_write", "Write content to a file (vault-sandboxed).", {"path", "content"}, 65536, true);
  add("vault_lock", "Lock the knowledge vault.", {}, 0, true);
  return m;
}

Result<records::ToolCall> deserialize_tool_call(std::string_view block) {
  return records::from_json<records::ToolCall>(block);
}

std::vector<records::ToolCall> parse_tool_calls(std::string_view answer) {
  std::vector<records::ToolCall> calls;
  std::string_view rest = answer;
  for (;;) {
    const auto open = rest.find(kOpenFence);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + kOpenFence.size());
    // The search starts past the opening fence, whose own three backticks would otherwise match as
    // the closing one.
    const auto close = rest.find(kCloseFence);
    if (close == std::string_view::npos) break;  // an unclosed block ends the scan
    const std::string_view body = utf8::trim(rest.substr(0, close));
    if (auto call = deserialize_tool_call(body)) calls.push_back(std::move(*call));
    // Skips the closing fence too, so its backticks cannot be taken as the start of another
    // opening when the word tool follows them directly.
    rest.remove_prefix(close + kCloseFence.size());
  }
  return calls;
}

Result<ValidatedToolCall> validate_tool_call(const records::ToolCall& call) {
  const auto catalogue = tool_catalogue();
  const auto it = catalogue.find(call.id);
  if (it == catalogue.end()) return fail(fmt::format("TOOL_UNKNOWN: '{}' is not a registered tool.", call.id));
  const ToolDefinition& def = it->second;
  for (const std::string& name : def.required_args) {
    // Only presence is tested, so a member holding null or a number passes. For fs_write with
    // empty args the error names path, the first in the list. Tools without required arguments
    // accept args of any JSON type here.
    if (!call.args.is_object() || !call.args.contains(name))
      return fail(fmt::format("TOOL_SCHEMA_ERR: tool '{}' requires argument '{}'.", call.id, name));
  }
  if (def.max_arg_chars != 0 && call.args.is_object()) {
    // nlohmann::json keeps an object's members sorted by name (byte order).
    for (const auto& [name, value] : call.args.items()) {
      // Covers optional and unknown members as well, but not strings nested in arrays or objects.
      // For fs_read 1024 bytes pass and 1025 fail, so 513 two-byte letters (1026 bytes) are
      // refused.
      if (value.is_string() && value.get_ref<const std::string&>().size() > def.max_arg_chars)
        return fail(fmt::format("TOOL_ARG_TOO_LONG: arg '{}' for '{}' exceeds {} chars.", name, call.id,
                                def.max_arg_chars));
    }
  }
  // Both parts are copied, because def refers into the local catalogue, which is gone after the
  // return.
  return ValidatedToolCall{call, def};
}

std::string list_tools_reply() {
  // The ordered variant writes members as inserted (id, description, sensitive); plain
  // nlohmann::json would sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [name, def] : tool_catalogue()) {
    nlohmann::ordered_json o;
    o["id"] = def.id;
    o["description"] = def.description;
    o["sensitive"] = def.sensitive;
    out.push_back(std::move(o));
  }
  return out.dump();
}

}  // namespace zembra::tools
