#pragma once
// The commands the user interface can call: every name with its parameters in decoding order, its mode
// (sync: runs inside the dispatcher call; async: runs as a task) and the subsystem that owns its body.
// The table is data only; bodies are bound by name on the Dispatcher (dispatcher.h).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zembra::main {

// How one parameter is decoded.
enum class Kind : std::uint8_t {
  Text,       // string: a JSON string
  Bool,       // boolean: true or false
  Int,        // integer: a JSON integer in the signed 64-bit range
  Port,       // integer 0 to 65535
  OptText,    // optional string (missing or null: absent)
  OptInt,     // optional integer
  OptU32,     // optional integer 0 to 2^32-1
  OptNumber,  // optional number, read as a 64-bit float
  OptBool,    // optional boolean
  OptJson,    // optional any JSON value other than null, taken unchanged
  Floats,     // array of numbers, each read as a 32-bit float
  Record,     // a record or choice named by `type`, read by the reader bound for that type
  Records,    // an array of the record named by `type`
  State,      // managed state of the type named by `type`; the key only names it in error texts
  App,        // the application handle: always available
};

enum class Mode : std::uint8_t { Sync, Async };

struct Param {
  std::string_view key;   // camelCase payload key (or the state/handle name)
  Kind kind;
  std::string_view type;  // record/choice/state type name for Record, Records and State; empty otherwise
};

struct Command {
  std::string_view name;       // matched byte for byte
  std::vector<Param> params;   // in decoding order
  Mode mode;
  std::string_view owner;      // subsystem folder that owns the body ("identity", "vault", ...)
};

// All commands, grouped by owner.
std::span<const Command> command_table();

// The command with exactly this name, or nullptr.
const Command* find_command(std::string_view name);

// True for kinds read from the payload (every kind but State and App).
bool is_json_kind(Kind kind);
// True for the optional JSON kinds (missing or null is absent).
bool is_optional_kind(Kind kind);

}  // namespace zembra::main
