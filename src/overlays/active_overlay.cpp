#include "overlays/active_overlay.h"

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
