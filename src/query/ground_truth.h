#pragma once
// Ground-truth answers: questions about what the vault holds, or about the product itself, answered
// from facts without any model. The vault inventory counts documents per indexed folder and per
// connector source; the product help is the cached knowledge patches (the ones matching the question,
// else all) or a fixed seven-section help text.
//
//   if (pipeline::is_inventory_question(query)) text = pipeline::vault_inventory(pool);   // blocking
//   else text = pipeline::product_help(pool, query);                                    // blocking
//
// Every read failure becomes an empty or zero value, never an error.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace zembra::query::pipeline {

// Substrings of the lower-cased question that make it an inventory question.
inline constexpr std::array<std::string_view, 12> kInventoryPhrases = {
    "what's in my vault",   "what is in my vault",       "list my vault",       "vault contents",
    "vault inventory",      "what have i indexed",       "how many documents",  "how many files",
    "what files do i have", "what documents do i have",  "show my vault",       "what do i have in my vault"};

inline constexpr std::string_view kEmptyVaultAnswer =
    "Your vault is currently empty. Add documents via the Vault panel to get started.";

// The fixed help text (seven sections joined by "\n\n---\n\n", then one line break).
extern const std::string kProductHelpText;

// True when the fully lower-cased question contains one of the inventory phrases.
bool is_inventory_question(std::string_view query);

// The name a folder is shown with: the last component of the stored path ("\" and "/" both separate;
// trailing separators and "." components ignored); the whole stored path when there is none (a root, a
// drive such as "C:\", a path ending in "..") or it is not valid UTF-8.
std::string folder_display_name(std::string_view stored_path);

// A connector source without every leading repetition of "connector:".
std::string_view connector_label(std::string_view source);

// "- **{name}** — {count} file{s}".
std::string inventory_line(std::string_view name, std::int64_t count);

// The inventory: the empty-vault sentence when no live document exists, else the heading, one line per
// indexed folder (path order), one per connector source (largest first), and the chunk line.
std::string vault_inventory(const db::DbPool& pool);

// The product help for a question: the knowledge patches stored under knowledge_patches_cache (read as
// stored, so a sealed value counts as unreadable), filtered by the question, else the fixed help text.
std::string product_help(const db::DbPool& pool, std::string_view query);

// The inventory for an inventory question, else the product help.
std::string ground_truth_answer(const db::DbPool& pool, std::string_view query);

// The turn's two audit rows, the second after the first: 'user' with the corrected text, 'assistant' with
// the answer, neither with a token count or chunk ids. Failures are dropped.
asio::awaitable<void> audit_ground_truth_prompt(db::DbPool pool, std::string trace_id, std::string query,
                                                std::string answer);
// complete_trace with "COMPLETED", total_ms and output_tokens 0.
asio::awaitable<void> finish_ground_truth_trace(db::DbPool pool, std::string trace_id, std::uint64_t total_ms);
// The same started on the shared runtime and not waited for.
void spawn_audit_ground_truth_prompt(const db::DbPool& pool, std::string trace_id, std::string query,
                                     std::string answer);
void spawn_finish_ground_truth_trace(const db::DbPool& pool, std::string trace_id, std::uint64_t total_ms);

}  // namespace zembra::query::pipeline
