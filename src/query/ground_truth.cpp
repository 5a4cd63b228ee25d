/*
 * Answers questions about the vault or the product with text made from database counts and from
 * stored or fixed help. ground_truth_answer picks the branch: a question holding an inventory
 * phrase goes to vault_inventory, anything else to product_help. Both read through the pool they
 * are given and keep no state between calls. A failed read turns into a zero, a left-out section
 * or the fixed text, so a caller cannot tell a database failure from an empty result.
 */
#include "query/ground_truth.h"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/pipeline.h"
#include "util/utf8.h"
#include "vault/folders.h"

namespace zembra::query::pipeline {

namespace {

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string make_help_text() {
  const std::vector<std::string> sections = {
      "**What is ZEMBRA?**\n\nZEMBRA is a private, locally-running AI assistant that lives entirely on your device. "
      "All AI inference runs on-device \u2014 your conversations and vault contents never leave your machine. It is "
      "secured with AES-256 encryption and Argon2id key derivation.",
      "**Chat**\n\nYour main interface for asking questions, getting answers, and having conversations. ZEMBRA "
      "automatically routes each message to the right capability \u2014 web search, vault lookup, or general "
      "reasoning \u2014 without you needing to specify which.",
      "**Knowledge Vault**\n\nThe Vault belongs to you. It is your private, encrypted store for your own documents, "
      "notes, and files \u2014 ZEMBRA has no access to it beyond what you explicitly add. Add files and ZEMBRA can "
      "search and reference them when answering your questions. All content is indexed locally using vector "
      "embeddings \u2014 no cloud upload required.",
      "**AI Personality**\n\nChoose how ZEMBRA communicates with you. Three built-in personalities are available: "
      "Professional (concise, technical, objective), Concierge (proactive, polite, helpful), and Creative (loose, "
      "brainstorming-focused).",
      "**Planning**\n\nThe Planning view lets you work through multi-step problems and build structured plans across "
      "a conversation.",
      "**Agent**\n\nAgent mode lets ZEMBRA execute defined sequences of steps on your behalf.",
      "**Privacy & Security**\n\nYour AI runs entirely on your own hardware \u2014 conversations and vault files are "
      "never sent to any server.",
  };
  return join(sections, kSectionSeparator) + "\n";
}

// A count statement's single value; any failure, or no row, counts as 0.
std::int64_t count_or_zero(const Result<std::optional<db::Value>>& v) {
  if (!v || !*v) return 0;
  return (*v)->as_int();
}

// Needs exactly one letter and a colon, so "C:" passes while "C" and "CD:" do not. The plain ASCII
// ranges keep the test independent of the locale.
bool is_drive(std::string_view component) {
  return component.size() == 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

// Built during static initialisation, so code in another source file that runs in that same phase
// must not count on it being filled yet.
const std::string kProductHelpText = make_help_text();

bool is_inventory_question(std::string_view query) {
  const std::string lower = utf8::to_lower(query);
  // A plain substring test, so "How many files changed?" is an inventory question too. Phrases
  // added to the list must be lower case, since only the question is lowered here.
  for (std::string_view phrase : kInventoryPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string folder_display_name(std::string_view stored_path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The index runs one past the last character so that a final component without a trailing
  // separator is closed as well: in "C:\Docs" index 2 closes "C:" and index 7 closes "Docs".
  for (std::size_t i = 0; i <= stored_path.size(); ++i) {
    if (i == stored_path.size() || stored_path[i] == '/' || stored_path[i] == '\\') {
      std::string_view c = stored_path.substr(start, i - start);
      if (!c.empty() && c != ".") components.push_back(c);
      start = i + 1;
    }
  }
  // "C:\" leaves the single component "C:" and is shown whole, but in "/C:" the leading slash
  // makes the same component an ordinary folder name.
  const bool none = components.empty() || components.back() == ".." ||
                    (components.size() == 1 && is_drive(components.front()) && !stored_path.starts_with('/'));
  if (none || !utf8::is_valid(components.back())) return std::string(stored_path);
  return std::string(components.back());
}

// The result is a view into the argument, so the caller's string must outlive it.
// "connector:connector:mail" gives "mail", and a source without the prefix comes back as it is.
std::string_view connector_label(std::string_view source) {
  constexpr std::string_view prefix = "connector:";
  while (source.starts_with(prefix)) source.remove_prefix(prefix.size());
  return source;
}

std::string inventory_line(std::string_view name, std::int64_t count) {
  return fmt::format("- **{}** \u2014 {} file{}", name, count, count == 1 ? "" : "s");
}

std::string vault_inventory(const db::DbPool& pool) {
  // This count alone decides whether the vault is called empty; a failed query also gives 0 and so
  // the same sentence.
  const std::int64_t n = count_or_zero(pool.query_value("SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE"));
  if (n == 0) return std::string(kEmptyVaultAnswer);

  std::vector<std::string> lines;
  // The line break at the end, plus the one join adds, leaves a blank line between heading and
  // list.
  lines.push_back(fmt::format("Your vault contains **{} document{}**:\n", n, n == 1 ? "" : "s"));

  const std::string folder_count_sql =
      "SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND " + vault::under_folder_sql("source_path", 1, 2);
  if (auto folders = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC")) {
    for (const db::Row& row : *folders) {
      const std::string path = row[0].as_text();
      const vault::FolderMatch m = vault::folder_match(path);
      const std::int64_t count = count_or_zero(pool.query_value(folder_count_sql, {m.exact, m.prefix}));
      lines.push_back(inventory_line(folder_display_name(path), count));
    }
  }

  if (auto sources = pool.query("SELECT source, COUNT(*) FROM vault_documents GROUP BY source ORDER BY COUNT(*) DESC")) {
    for (const db::Row& row : *sources) {
      const std::string source = row[0].as_text();
      lines.push_back(inventory_line(connector_label(source), row[1].as_int()));
    }
  }

  const std::int64_t chunks = count_or_zero(
      pool.query_value("SELECT COUNT(*) FROM document_chunks c\n         JOIN documents d ON c.doc_id = d.id WHERE "
                       "d.is_deleted = FALSE"));
  // Joins through the chunk to its document so that embeddings of deleted documents stay out, as
  // they do in the chunk count it is shown against.
  const std::int64_t embedded = count_or_zero(
      pool.query_value("SELECT COUNT(*) FROM vec_embeddings v\n         JOIN document_chunks c ON v.document_chunk_id "
                       "= c.id\n         JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE"));
  lines.push_back(fmt::format("\n{} chunks indexed, {}/{} embedded.", chunks, embedded, chunks));
  return join(lines, "\n");
}

std::string product_help(const db::DbPool& pool, std::string_view query) {
  auto stored = pool.query_value("SELECT value FROM config WHERE key = 'knowledge_patches_cache' LIMIT 1");
  if (stored && *stored && (*stored)->is_text()) {
    // With exceptions off, malformed JSON becomes a discarded value, which is not an array, and so
    // ends in the fixed text below.
    const nlohmann::json entries = nlohmann::json::parse((*stored)->as_text(), nullptr, false);
    if (entries.is_array() && !entries.empty()) {
      const std::string lower = utf8::to_lower(query);
      std::vector<std::string> docs;
      auto chosen = filter_by_keywords(entries, lower);
      docs = chosen.empty() ? collect_knowledge_docs(entries) : collect_knowledge_docs(chosen);
      return join(docs, kSectionSeparator);
    }
  }
  return kProductHelpText;
}

std::string ground_truth_answer(const db::DbPool& pool, std::string_view query) {
  return is_inventory_question(query) ? vault_inventory(pool) : product_help(pool, query);
}

}  // namespace zembra::query::pipeline
