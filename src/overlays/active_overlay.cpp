/*
 * Reads the overlay marked active straight from the database on every call, keeping no copy, so a
 * switch takes effect at the next read. A failed read yields no persona, whereas the tool gate
 * treats it as a refusal.
 */
#include "overlays/active_overlay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/record.h"

namespace zembra::overlays {

std::optional<ActiveOverlay> read_active_overlay(const db::DbPool& pool) {
  auto row = pool.query_row("SELECT system_prompt, temperature FROM overlays WHERE is_active = TRUE LIMIT 1");
  if (!row || !*row || (*row)->size() < 2) return std::nullopt;
  const db::Row& r = **row;
  ActiveOverlay o;
  if (r[0].is_text()) o.system_prompt = r[0].as_text();
  if (r[1].is_real() || r[1].is_int()) o.temperature = r[1].as_real();
  return o;
}

}  // namespace zembra::overlays

namespace zembra::overlays {

Result<void> check_tool_allowed(const db::DbPool& pool, std::string_view tool_name) {
  auto blocked = [&] { return fail(fmt::format("TOOL_OVERLAY_BLOCKED: Active overlay does not permit '{}'.", tool_name)); };
  auto row = pool.query_row("SELECT allowed_tools FROM overlays WHERE is_active = TRUE LIMIT 1");
  if (!row) return blocked();
  // No row means no active overlay, hence no restriction; a failed query was already refused
  // above.
  if (!*row) return {};
  const db::Value& v = (**row)[0];
  if (v.is_null()) return {};
  if (!v.is_text()) return blocked();
  auto list = records::from_json<nlohmann::json>(v.as_text());
  if (!list || !list->is_array()) return blocked();
  // The scan continues after a match, because one entry that is not a string refuses everything:
  // ["web", 3] blocks even "web".
  bool permitted = false;
  for (const auto& e : *list) {
    if (!e.is_string()) return blocked();
    if (e.get_ref<const std::string&>() == tool_name) permitted = true;
  }
  return permitted ? Result<void>{} : blocked();
}

}  // namespace zembra::overlays
