#pragma once
// Reading overlay (assistant persona) rows: one Overlay per row of
// "SELECT id, name, system_prompt, is_active, temperature, allowed_tools, rag_weight_bias FROM overlays
//  ORDER BY created_at ASC", columns read by name.
//
//   auto list = overlays::overlays_from_rows(stmt);   // Result<std::vector<records::Overlay>>, row order
//
// id, name and system_prompt must be text and is_active an integer (0 false, anything else true); a row
// where one of them is NULL, missing or of another type ends the listing with the reader's text.
// temperature (REAL or INTEGER), allowed_tools and rag_weight_bias (text, kept unparsed) become absent
// when they are NULL, missing or of a type that does not fit.
#include <vector>

#include "records/chat.h"
#include "records/row.h"
#include "util/result.h"

namespace zembra::overlays {

Result<records::Overlay> overlay_from_row(const records::Row& row);

Result<std::vector<records::Overlay>> overlays_from_rows(sqlite3_stmt* stmt);

}  // namespace zembra::overlays
