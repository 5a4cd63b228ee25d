/*
 * Turns SQLite result rows into overlay records. The list reader walks the statement and hands
 * each row to the single-row reader, whose first error ends the walk and becomes the result in
 * place of the list.
 */
#include "overlays/overlays.h"

#include <fmt/format.h>

namespace zembra::overlays {
namespace {

Error null_column(const records::Row& row, const char* name) {
  auto idx = row.locate(name);
  return Error{fmt::format("Invalid column type Null at index: {}, name: {}", idx ? *idx : -1, name)};
}

}  // namespace

Result<records::Overlay> overlay_from_row(const records::Row& row) {
  records::Overlay o;
  for (auto [name, out] : {std::pair{"id", &o.id}, std::pair{"name", &o.name},
                           std::pair{"system_prompt", &o.system_prompt}}) {
    // Two layers: the outer result fails when the read itself fails, the inner optional is empty
    // for NULL, which is turned into an error here.
    auto v = row.optional_text(name);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(null_column(row, name));
    *out = std::move(**v);
  }
  auto active = row.optional_i64("is_active");
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::unexpected(null_column(row, "is_active"));
  o.is_active = **active != 0;

  // A failed read is dropped on purpose, so an unfit optional value leaves the field absent and
  // the row still loads.
  if (auto t = row.optional_f64("temperature")) o.temperature = *t;
  if (auto a = row.optional_text("allowed_tools")) o.allowed_tools = *a;
  if (auto r = row.optional_text("rag_weight_bias")) o.rag_weight_bias = *r;
  return o;
}

Result<std::vector<records::Overlay>> overlays_from_rows(sqlite3_stmt* stmt) {
  std::vector<records::Overlay> out;
  auto r = records::for_each_row(stmt, [&](const records::Row& row) -> Result<void> {
    auto o = overlay_from_row(row);
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zembra::overlays
