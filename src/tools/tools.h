#pragma once
// The tools the local model may call, and the reader of the calls it writes into an answer.
//
// A call is a fenced block in the answer: "```tool" opens it, the next "```" closes it, and the text
// between is the call in JSON, {"id": name, "args": {...}} or [name, args].
//
//   for (const records::ToolCall& call : tools::parse_tool_calls(answer)) {
//     auto checked = tools::validate_tool_call(call);   // Result<ValidatedToolCall>
//     if (!checked) { /* checked.error().message is the tool-error text for the conversation */ }
//     else if (checked->definition.sensitive) { /* ask the user first */ }
//   }
//
// The catalogue is fixed (eight tools); tools::list_tools_reply() is what the UI's tool list shows.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/connectors.h"
#include "util/result.h"

namespace zembra::tools {

struct ToolDefinition {
  std::string id;                          // the name the model uses
  std::string description;                 // shown to the model and the user
  std::vector<std::string> required_args;  // in this order
  std::size_t max_arg_chars = 0;           // bound on every string argument, in UTF-8 bytes; 0 = none
  bool sensitive = false;                  // the user confirms before it runs
};

// The eight tools by name (web_search, vault_search, system_health, vault_stats, vault_list_folders,
// fs_read, fs_write, vault_lock). The map's order is not defined.
std::unordered_map<std::string, ToolDefinition> tool_catalogue();

// One call from the text of one block: {"id", "args"} (other members ignored, a repeated member an error)
// or [id, args]; one complete JSON value, white space around it only.
Result<records::ToolCall> deserialize_tool_call(std::string_view block);

// Every well-formed call of the answer, in block order. A block that does not read is skipped; an
// opening fence without a closing one ends the scan. Linear in the answer's length.
std::vector<records::ToolCall> parse_tool_calls(std::string_view answer);

struct ValidatedToolCall {
  records::ToolCall call;
  ToolDefinition definition;
};

// Checks a call against the catalogue, first failure wins:
//   "TOOL_UNKNOWN: '{id}' is not a registered tool."
//   "TOOL_SCHEMA_ERR: tool '{id}' requires argument '{name}'."   (args must be an object holding it)
//   "TOOL_ARG_TOO_LONG: arg '{name}' for '{id}' exceeds {max} chars."   (string members, by name, in bytes)
Result<ValidatedToolCall> validate_tool_call(const records::ToolCall& call);

// The UI's tool list: a JSON array of {"id", "description", "sensitive"}, one per tool, in the
// catalogue's order.
std::string list_tools_reply();

}  // namespace zembra::tools
