#pragma once
// Small synchronous helpers of the chat turn: text splitting and cutting, stored chat rows turned into
// prompt messages, the pieces of the intent-memory vote, knowledge patches, the facts block, tool-call
// outcomes, and the values written with a turn's rows. None keeps state, calls a model or the network,
// or logs; the row functions only step the statement they are given.
//
//   auto words = pipeline::split_words("  a  b ");                 // {"a", "b"}
//   auto history = pipeline::rows_to_messages(stmt);               // Result<vector<HistoryMessage>>
//   auto msg = pipeline::tool_result_message(pipeline::new_tool_result("fs_read", "denied"));
//
// "Character" means a Unicode scalar value, "white space" the White_Space property, "alphanumeric" the
// Alphabetic property or a numeric category (the rules of util/utf8.h).
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/chat.h"
#include "util/result.h"

struct sqlite3_stmt;

namespace zembra::query::pipeline {

// ------------------------------------------------------------------------------------------------ text

// The maximal runs of non-white-space characters, in order; empty for an empty or all-blank text.
std::vector<std::string_view> split_words(std::string_view text);
// The first n characters (the whole text when it has n or fewer); never splits a character.
std::string truncate_chars(std::string_view text, std::size_t n);
// Every character that is not alphanumeric replaced by one blank; the character count is unchanged.
std::string replace_non_alphanumeric(std::string_view text);

// --------------------------------------------------------------------------------------------- history

// One message of the conversation history, oldest first in a list.
struct HistoryMessage {
  std::string role;  // "user", "assistant", ...
  std::string content;
  bool operator==(const HistoryMessage&) const = default;
};

// chat_messages rows (columns role, content), newest first, stepped to the end -> messages oldest first.
// A row whose role or content does not read as text is skipped. Fails only when a step fails.
Result<std::vector<HistoryMessage>> rows_to_messages(sqlite3_stmt* stmt);

// The same rows -> chat message objects {"content", "role"} oldest first, only for rows whose role is
// exactly "user" or "assistant" and whose columns read as text (read_history_row); others are skipped.
Result<std::vector<nlohmann::json>> collect_history_messages(sqlite3_stmt* stmt);

// start + the characters of each message's "content" when it is a string, else of its compact JSON text
// (a missing content counts as "null").
std::size_t count_message_chars(std::span<const nlohmann::json> messages, std::size_t start = 0);

// ------------------------------------------------------------------------------------ intent-memory vote

// A scored example: the cosine similarity of the question's vector and the row's, and the row's intent.
using ScoredExample = intent_memory::LabelledScore;

// intent_memory rows (columns embedding, intent), stepped to the end -> one scored example per readable
// row, in row order (a NULL or unreadable embedding or intent skips the row). Fails only when a step fails.
Result<std::vector<ScoredExample>> collect_intent_examples(sqlite3_stmt* stmt, std::span<const float> question);

// The vote's counts per label, and a walk over them in the map's own order.
using LabelCounts = std::unordered_map<std::string, std::size_t>;
using LabelCount = std::pair<std::string_view, std::size_t>;
struct LabelWalk {
  LabelCounts::const_iterator next;
  LabelCounts::const_iterator end;
  explicit LabelWalk(const LabelCounts& counts) : next(counts.begin()), end(counts.end()) {}
};
// One step of the walk: the next entry, or nothing at its end.
std::optional<LabelCount> next_map_entry(LabelWalk& walk);
// The entry with the largest count among `best` and the rest of the walk; a later entry with an equal
// count wins (so among ties the winner depends on the map's order).
LabelCount max_count_entry(LabelWalk& walk, LabelCount best);

// ----------------------------------------------------------------------------------- knowledge patches

// True when a string element of "keywords" occurs in the question as stored (not lower-cased), or when
// the lower-cased "title" occurs in it; plain substrings, both tests evaluated.
bool knowledge_patch_matches(const nlohmann::json& entry, std::string_view lower_question);
// The elements of a JSON array of entries that match, in order (nothing for a non-array).
std::vector<const nlohmann::json*> filter_by_keywords(const nlohmann::json& entries, std::string_view lower_question);
// "**{title}**\n\n{content}" per entry whose "content" is a string; the title is "ZEMBRA Information"
// when "title" is not a string.
std::vector<std::string> collect_knowledge_docs(std::span<const nlohmann::json* const> entries);
std::vector<std::string> collect_knowledge_docs(const nlohmann::json& entries);

// -------------------------------------------------------------------------------------------- facts

// One text per category in ascending byte order: "[" + the category with every "_" made a blank + "]\n"
// + its lines joined with "\n" ("user_profile" -> "[user profile]").
std::vector<std::string> collect_map_values(const std::map<std::string, std::vector<std::string>>& categories);

// ------------------------------------------------------------------------------------------ tool calls

// The outcome of one tool call: the tool's name (the call's id), its output or error text, and whether
// it succeeded.
struct ToolOutcome {
  std::string tool;
  std::string output;
  bool success = false;
  bool operator==(const ToolOutcome&) const = default;
};
// A failed outcome with this name and text.
ToolOutcome new_tool_result(std::string_view tool, std::string_view text);
// {"content": "TOOL_RESULT[{tool}]:\n{output}" or "TOOL_ERROR[{tool}]: {output}", "role": "tool"}.
nlohmann::json tool_result_message(const ToolOutcome& outcome);

// ------------------------------------------------------------------------------------- stored values

// The citations_json column of an assistant row: nothing (SQL NULL) for an empty list, else the compact
// JSON text of the list (object keys in byte order). Never throws and never empty: bytes that are not
// UTF-8 (a file name) are written as U+FFFD.
std::optional<std::string> citations_json(std::span<const nlohmann::json> citations);

// The vector unchanged when an element is not zero (NaN counts as non-zero); nothing when it is empty or
// all 0.0 / -0.0, so retrieval falls back to keyword search.
std::optional<std::vector<float>> drop_zero_embedding(std::optional<std::vector<float>> embedding);

// Success, or the failed statement's database error text.
template <class T>
Result<void> statement_error_text(const Result<T>& outcome) {
  if (!outcome) return fail(outcome.error().message);
  return {};
}

}  // namespace zembra::query::pipeline
