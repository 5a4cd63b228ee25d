/*
 * Helper steps around a chat question: they read history and labelled examples from SQLite rows,
 * pick the knowledge entries that fit the question, and put tool results, documents and citations
 * into text. The functions keep no shared state, and those that step a statement hand its error
 * back to the caller. filter_by_keywords returns pointers into the caller's JSON, which
 * collect_knowledge_docs then turns into strings, so that JSON must stay alive and unchanged in
 * between.
 */
#include "pipeline/pipeline.h"

#include <algorithm>

#include <sqlite3.h>

#include "records/json_writer.h"
#include "records/row.h"
#include "util/utf8.h"

namespace zembra::query::pipeline {

namespace {

constexpr std::string_view kDefaultPatchTitle = "ZEMBRA Information";

// A column the result does not have counts as not null, so only a stored NULL is reported.
bool is_null(const records::Row& row, std::string_view column) {
  auto idx = row.locate(column);
  return idx && sqlite3_column_type(row.statement(), *idx) == SQLITE_NULL;
}

// The pointer leads into entry itself and is good only while entry is unchanged. A non-object, a
// missing key and a value that is not a string all give nullptr.
const std::string* string_member(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) { return utf8::split_white_space(text); }

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(utf8::first_chars(text, n)); }

std::string replace_non_alphanumeric(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each_char(text, [&](utf8::Char c, std::size_t i) {
    // Each other character, or ill-formed piece, becomes exactly one space, so "a-b" turns into "a
    // b" and its words stay apart. The byte length can shrink, as a three-byte dash becomes one
    // byte.
    if (c.valid && utf8::is_alphanumeric(c.code_point)) out.append(text.substr(i, c.size));
    else out.push_back(' ');
  });
  return out;
}

Result<std::vector<HistoryMessage>> rows_to_messages(sqlite3_stmt* stmt) {
  std::vector<HistoryMessage> out;
  auto r = records::for_each_row(stmt, [&](const records::Row& row) -> Result<void> {
    auto role = row.text("role");
    auto content = row.text("content");
    // A row without a readable role or content is skipped; only an error from stepping the
    // statement fails the call.
    if (role && content) out.push_back({std::move(*role), std::move(*content)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // The rows come out in reverse, so a statement that selects the newest first yields a
  // conversation in time order.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<nlohmann::json>> collect_history_messages(sqlite3_stmt* stmt) {
  std::vector<nlohmann::json> out;
  auto r = records::for_each_row(stmt, [&](const records::Row& row) -> Result<void> {
    if (auto m = read_history_row(row)) out.push_back(std::move(*m));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  std::reverse(out.begin(), out.end());
  return out;
}

// Counts characters, not bytes, on top of start. Content that is not a string counts as its
// compact JSON, and missing content as null: from 10, a message "né" and one without content give
// 10 + 2 + 4 = 16.
std::size_t count_message_chars(std::span<const nlohmann::json> messages, std::size_t start) {
  std::size_t total = start;
  for (const auto& m : messages) {
    const nlohmann::json* content = nullptr;
    if (m.is_object()) {
      auto it = m.find("content");
      if (it != m.end()) content = &*it;
    }
    if (content && content->is_string()) {
      total += utf8::char_count(content->get_ref<const std::string&>());
    } else {
      std::string compact;
      records::JsonWriter w(compact);
      w.json(content ? *content : nlohmann::json(nullptr));
      total += utf8::char_count(compact);
    }
  }
  return total;
}

Result<std::vector<ScoredExample>> collect_intent_examples(sqlite3_stmt* stmt, std::span<const float> question) {
  std::vector<ScoredExample> out;
  auto r = records::for_each_row(stmt, [&](const records::Row& row) -> Result<void> {
    // Rows without an embedding or a label are passed over before any scoring.
    if (is_null(row, "embedding") || is_null(row, "intent")) return {};
    if (auto e = intent_memory::read_labelled_embedding_row(row, question)) out.push_back(std::move(*e));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::optional<LabelCount> next_map_entry(LabelWalk& walk) {
  if (walk.next == walk.end) return std::nullopt;
  LabelCount entry{walk.next->first, walk.next->second};
  ++walk.next;
  return entry;
}

LabelCount max_count_entry(LabelWalk& walk, LabelCount best) {
  while (auto e = next_map_entry(walk))
    if (e->second >= best.second) best = *e;
  return best;
}

// One keyword or the title found anywhere in the question is enough, also inside a word: "art"
// matches "start". Keywords are compared as stored, so they need to be in lower case, whereas the
// title is lowered here.
bool knowledge_patch_matches(const nlohmann::json& entry, std::string_view lower_question) {
  bool keyword = false;
  if (entry.is_object()) {
    auto it = entry.find("keywords");
    if (it != entry.end() && it->is_array()) {
      for (const auto& k : *it)
        if (k.is_string() && lower_question.find(k.get_ref<const std::string&>()) != std::string_view::npos) {
          keyword = true;
          break;
        }
    }
  }
  bool title = false;
  if (const std::string* t = string_member(entry, "title"))
    title = lower_question.find(utf8::to_lower(*t)) != std::string_view::npos;
  return keyword || title;
}

std::vector<const nlohmann::json*> filter_by_keywords(const nlohmann::json& entries, std::string_view lower_question) {
  std::vector<const nlohmann::json*> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries)
    if (knowledge_patch_matches(e, lower_question)) out.push_back(&e);
  return out;
}

std::vector<std::string> collect_knowledge_docs(std::span<const nlohmann::json* const> entries) {
  std::vector<std::string> out;
  for (const nlohmann::json* e : entries) {
    // An entry without text content yields no document; one without a title gets the default
    // heading.
    const std::string* content = e ? string_member(*e, "content") : nullptr;
    if (!content) continue;
    const std::string* title = string_member(*e, "title");
    std::string doc = "**";
    doc += title ? std::string_view(*title) : kDefaultPatchTitle;
    doc += "**\n\n";
    doc += *content;
    out.push_back(std::move(doc));
  }
  return out;
}

// The pointer list is temporary, which is fine because the documents returned are copies.
std::vector<std::string> collect_knowledge_docs(const nlohmann::json& entries) {
  std::vector<const nlohmann::json*> all;
  if (entries.is_array())
    for (const auto& e : entries) all.push_back(&e);
  return collect_knowledge_docs(all);
}

std::vector<std::string> collect_map_values(const std::map<std::string, std::vector<std::string>>& categories) {
  std::vector<std::string> out;
  out.reserve(categories.size());
  // The map's order sorts the blocks by category name. "work_history" with the lines a and b
  // becomes "[work history]", then a, then b, each on its own line.
  for (const auto& [category, lines] : categories) {
    std::string text = "[";
    for (char c : category) text.push_back(c == '_' ? ' ' : c);
    text += "]\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += lines[i];
    }
    out.push_back(std::move(text));
  }
  return out;
}

ToolOutcome new_tool_result(std::string_view tool, std::string_view text) {
  // success starts as false, so until it is set the outcome is worded as TOOL_ERROR by
  // tool_result_message.
  return ToolOutcome{std::string(tool), std::string(text), false};
}

nlohmann::json tool_result_message(const ToolOutcome& outcome) {
  nlohmann::json m = nlohmann::json::object();
  m["role"] = "tool";
  m["content"] = outcome.success ? "TOOL_RESULT[" + outcome.tool + "]:\n" + outcome.output
                                 : "TOOL_ERROR[" + outcome.tool + "]: " + outcome.output;
  return m;
}

std::optional<std::string> citations_json(std::span<const nlohmann::json> citations) {
  // No citations gives nullopt rather than the text "[]", so the caller can tell that there is
  // nothing to store.
  if (citations.empty()) return std::nullopt;
  std::string text;
  records::JsonWriter w(text);
  w.begin_array();
  for (const auto& c : citations) w.json(c);
  w.end_array();
  // JSON syntax is ASCII, so only string contents can hold ill-formed bytes.
  if (!utf8::is_valid(text)) text = utf8::to_valid_lossy(text);
  return text;
}

std::optional<std::vector<float>> drop_zero_embedding(std::optional<std::vector<float>> embedding) {
  if (!embedding || embedding->empty()) return std::nullopt;
  // A vector of zeros has no direction and cannot be compared by angle, so it is treated like a
  // missing embedding.
  if (std::all_of(embedding->begin(), embedding->end(), [](float f) { return f == 0.0f; })) return std::nullopt;
  return embedding;
}

}  // namespace zembra::query::pipeline
