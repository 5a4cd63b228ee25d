#pragma once
// The active overlay (assistant persona) as a chat turn reads it, afresh each turn.
//
//   if (auto o = overlays::read_active_overlay(pool)) { ... o->system_prompt, o->temperature ... }
//   if (auto gate = overlays::check_tool_allowed(pool, call.id); !gate) { /* gate.error().message */ }
#include <optional>
#include <string>

#include <string_view>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::overlays {

struct ActiveOverlay {
  std::optional<std::string> system_prompt;  // none when the stored value is not text
  std::optional<double> temperature;         // none when NULL or not a number
};

// "SELECT system_prompt, temperature FROM overlays WHERE is_active = TRUE LIMIT 1": nothing when there is
// no active overlay or the query fails. The two columns are read independently.
std::optional<ActiveOverlay> read_active_overlay(const db::DbPool& pool);

// The tool gate, asked for every tool call the model makes, afresh each time:
// "SELECT allowed_tools FROM overlays WHERE is_active = TRUE LIMIT 1".
// Allowed: no active overlay, or one whose allowed_tools is NULL; or the name equals an entry of its
// JSON array exactly. Refused with "TOOL_OVERLAY_BLOCKED: Active overlay does not permit '{name}'.":
// any other name ([] refuses every tool), and also a failed query or a stored text that is not a JSON
// array of strings (the gate fails closed).
Result<void> check_tool_allowed(const db::DbPool& pool, std::string_view tool_name);

}  // namespace zembra::overlays
