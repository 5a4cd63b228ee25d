#pragma once
// The overlay (assistant persona) commands. Every error is the UI's text: a check's own text, a
// NOT_FOUND text or the database's message.
//
//   auto id = overlays::overlay_create(pool, {.name = "Lawyer", .system_prompt = "You are ..."});
//   overlays::overlay_activate(pool, *id);                 // at most one overlay is active
//   auto list = overlays::overlay_list(pool);              // oldest first
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/chat.h"
#include "util/result.h"

namespace zembra::overlays {

struct CreateOverlay {
  std::optional<std::string> id;             // used unchanged; none: a new UUID v4
  std::string name;
  std::string system_prompt;
  std::optional<double> temperature;
  std::optional<std::string> allowed_tools;  // JSON array of strings, kept verbatim
  std::optional<std::string> rag_weight_bias;  // JSON object, kept verbatim
};

// Create or replace. Checks, in order: "allowed_tools must be a JSON array of tool ID strings.",
// "rag_weight_bias must be a JSON object mapping extensions to weights.", "Name and system prompt are
// required." (blank = only white space). A replaced overlay keeps its active flag and creation time; a
// missing optional clears the stored value. Returns the id.
Result<std::string> overlay_create(const db::DbPool& pool, const CreateOverlay& args);

// Replaces the prompt only (a blank one is accepted). "NOT_FOUND: Overlay '{}' does not exist."
Result<void> overlay_update(const db::DbPool& pool, const std::string& id, const std::string& system_prompt);

// Deletes the row; a missing id is not an error.
Result<void> overlay_delete(const db::DbPool& pool, const std::string& id);

// Deactivates every overlay, then activates `id`, in one transaction (committed also when `id` does not
// exist, which leaves none active and fails "NOT_FOUND: Overlay '{}' does not exist.").
Result<void> overlay_activate(const db::DbPool& pool, const std::string& id);

// Every overlay, oldest first; a row that cannot be read ends the listing with the reader's text.
Result<std::vector<records::Overlay>> overlay_list(const db::DbPool& pool);
// The reply of overlay_list: the JSON array of the records' JSON forms.
std::string overlay_list_reply(const std::vector<records::Overlay>& list);

}  // namespace zembra::overlays
