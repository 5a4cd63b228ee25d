#pragma once
// The active overlay (assistant persona) as a chat turn reads it, afresh each turn.
//
//   if (auto o = overlays::read_active_overlay(pool)) { ... o->system_prompt, o->temperature ... }
#include <optional>
#include <string>

#include "db/pool.h"

namespace zembra::overlays {

struct ActiveOverlay {
  std::optional<std::string> system_prompt;  // none when the stored value is not text
  std::optional<double> temperature;         // none when NULL or not a number
};

// "SELECT system_prompt, temperature FROM overlays WHERE is_active = TRUE LIMIT 1": nothing when there is
// no active overlay or the query fails. The two columns are read independently.
std::optional<ActiveOverlay> read_active_overlay(const db::DbPool& pool);

}  // namespace zembra::overlays
