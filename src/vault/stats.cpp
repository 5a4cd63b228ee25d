/*
 * Answers questions about the whole vault (totals, documents per folder, the folder list) and
 * removes a folder or everything from it. Removal only sets is_deleted on document rows, while
 * folder registrations are really deleted. The totals count one copy per content, whereas the
 * folder counts take every live row. Both removals need this device's node id first, because it
 * decides which rows they may touch.
 */
#include "vault/stats.h"


#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "util/utf8.h"
#include "vault/folders.h"
#include "vault/node_id.h"

namespace zembra::vault {
namespace {

constexpr std::string_view kLog = "vault";

// A NULL value counts as 0, which covers SUM over no rows: an empty vault has size 0, not an
// error.
Result<std::int64_t> count(const db::DbPool& pool, std::string_view sql, db::Params params = {}) {
  auto v = pool.query_value(sql, std::move(params));
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return 0;
  return (*v)->as_int();
}

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string serialize_vault_stats(const VaultStats& stats) { return records::to_json(stats); }

// The three totals must succeed or the whole call fails. An unreadable node id is tolerated here:
// it only affects which copy of a content is counted.
Result<VaultStats> get_stats(const db::DbPool& pool) {
  VaultStats s;
  // A content kept by several devices (a row each) counts once.
  const std::string self = get_or_create_node_id(pool).value_or("");
  const std::string shown = " AND " + shown_copy_sql(1);
  auto docs = count(pool, "SELECT COUNT(*) FROM documents d WHERE d.is_deleted = FALSE" + shown, {self});
  if (!docs) return std::unexpected(docs.error());
  s.total_documents = *docs;
  auto chunks = count(pool,
                      "SELECT COUNT(*) FROM document_chunks c\n"
                      "JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE" + shown, {self});
  if (!chunks) return std::unexpected(chunks.error());
  s.total_chunks = *chunks;
  auto size = count(pool, "SELECT SUM(size_bytes) FROM documents d WHERE d.is_deleted = FALSE" + shown, {self});
  if (!size) return std::unexpected(size.error());
  s.total_size_bytes = *size;
  // Joining vec_embeddings fails when that table does not exist, so an error here becomes 0
  // instead of ending the call. vec_available below tells a missing table from one that holds no
  // vectors yet.
  s.indexed_count = count(pool,
                          "SELECT COUNT(*) FROM document_chunks c\n"
                          "JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
                          "JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE" + shown, {self})
                        .value_or(0);
  s.vec_available =
      count(pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vec_embeddings'").value_or(0) > 0;
  return s;
}

// Counts are taken per registered folder and can overlap: with /a and /a/b both registered, a
// document in /a/b counts for both. A count that fails shows as 0, and an unreadable folder list
// gives an empty result.
std::vector<std::pair<std::string, std::int64_t>> folder_counts(const db::DbPool& pool) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto folders = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC");
  if (!folders) return out;
  const std::string sql =
      "SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND " + under_folder_sql("source_path", 1, 2);
  for (const db::Row& row : *folders) {
    std::string folder = row[0].as_text();
    const FolderMatch m = folder_match(folder);
    out.emplace_back(std::move(folder), count(pool, sql, {m.exact, m.prefix}).value_or(0));
  }
  return out;
}

std::string serialize_folder_counts(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  // The ordered object keeps the folders in path order; a plain json object would sort the keys
  // itself.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [folder, n] : counts) out[folder] = n;
  // Paths need not be valid UTF-8, and the default handler throws on bad bytes; this one writes
  // the replacement character instead.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::uint64_t> clear_all(const db::DbPool& pool) {
  // This device's documents, and those of devices that are gone: a live peer's stay until that device
  // removes them (a deletion here would replicate and empty its vault too).
  auto node = get_or_create_node_id(pool);
  // Without a node id there is no telling which rows are this device's, so the call ends before
  // anything is written.
  if (!node) return std::unexpected(node.error());
  auto n = pool.execute(
      "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP\n"
      "WHERE is_deleted = FALSE AND " + removable_here_sql(1),
      {*node});
  if (!n) return std::unexpected(n.error());
  // Registrations go without any device condition, and they are not part of the returned number,
  // which counts documents only.
  if (auto r = pool.execute("DELETE FROM indexed_folders"); !r) return std::unexpected(r.error());
  log::info(kLog, "[vault_clear_all] cleared {} active documents", *n);
  return static_cast<std::uint64_t>(*n);
}

// Works on the text alone and accepts both separators, since stored paths may come from a device
// with another system. "C:\docs\a.txt" gives "C:\docs", a bare name without separator gives
// nothing.
std::optional<std::string> parent_folder(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  // A root ("/", "C:\", "\") has no parent.
  std::string_view rest = path.substr(sep + 1);
  if (rest.empty()) {
    // For "C:\" the last separator ends the path and leaves "C:" in front of it, and for "/" it
    // leaves nothing; both are roots.
    std::string_view head = path.substr(0, sep);
    if (head.empty() || (head.size() == 2 && head[1] == ':')) return std::nullopt;
  }
  std::string_view parent = path.substr(0, sep);
  // The root keeps its separator: "/x" -> "/", "D:\z.txt" -> "D:\".
  if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) return std::string(path.substr(0, sep + 1));
  return std::string(parent);
}

// Registered folders are the answer when there are any. Otherwise, also when reading them fails,
// the folders are derived from the live documents' paths, keeping only the topmost: parents /a,
// /a/b and /c give /a and /c.
Result<std::vector<std::string>> list_folders(const db::DbPool& pool) {
  std::vector<std::string> out;
  if (auto registered = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC"); registered && !registered->empty()) {
    for (const db::Row& row : *registered) out.push_back(row[0].as_text());
    return out;
  }
  auto paths = pool.query("SELECT DISTINCT source_path FROM documents WHERE is_deleted = FALSE ORDER BY source_path ASC");
  if (!paths) return std::unexpected(paths.error());
  std::vector<std::string> parents;
  for (const db::Row& row : *paths)
    if (auto p = parent_folder(row[0].as_text())) parents.push_back(std::move(*p));
  // Sorting comes first because unique only drops equal neighbours; it also fixes the order of the
  // result.
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (const std::string& folder : parents) {
    // The slash comparison keeps a folder from being dropped as lying under itself. It also covers
    // one folder stored in two styles, "D:\x" and "D:/x", which could otherwise rule each other
    // out.
    const bool nested = std::any_of(parents.begin(), parents.end(), [&](const std::string& other) {
      return slashes(other) != slashes(folder) && is_under_folder(folder, other);
    });
    if (!nested) out.push_back(folder);
  }
  return out;
}

Result<std::uint64_t> remove_folder(const db::DbPool& pool, std::string_view folder) {
  // An empty folder would match every path as a prefix ("/") and take the whole vault with it.
  if (utf8::trim(folder).empty()) return fail("INVALID_FOLDER: no folder given; nothing was removed");
  const FolderMatch m = folder_match(folder);
  // This device's documents and those of devices that are gone: a live peer's copies under the same path
  // are its own files.
  auto node = get_or_create_node_id(pool);
  if (!node) return std::unexpected(node.error());
  // Parameters 1 and 2 describe the folder and 3 is the node id; the numbers passed to the two
  // condition builders must match this order.
  auto marked = pool.execute(
      "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE is_deleted = FALSE AND " +
          under_folder_sql("source_path", 1, 2) + " AND " + removable_here_sql(3),
      {m.exact, m.prefix, *node});
  if (!marked) return std::unexpected(marked.error());
  // The registration itself may be stored with or without trailing separators.
  std::string bare = m.prefix.substr(0, m.prefix.size() - 1);
  auto unregistered = pool.execute("DELETE FROM indexed_folders WHERE " + under_folder_sql("path", 1, 2) +
                                       " OR rtrim(replace(path, '\\', '/'), '/') = ?3",
                                   {m.exact, m.prefix, bare});
  if (!unregistered) return std::unexpected(unregistered.error());
  // The number of documents marked; 0 is a normal result, for instance when the folder held none
  // that this device may remove.
  return static_cast<std::uint64_t>(*marked);
}

}  // namespace zembra::vault
