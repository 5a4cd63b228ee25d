#include "vault/stats.h"

#include <algorithm>
#include <filesystem>

namespace zembra::vault {
namespace {

std::string comparison_form(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A lies inside B: A differs from B and begins with B (trailing slashes removed) followed by "/".
bool lies_inside(const std::string& a, const std::string& b) {
  const std::string ca = comparison_form(a);
  std::string prefix = comparison_form(b);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return ca != comparison_form(b) && ca.starts_with(prefix);
}

std::int64_t int_or_zero(const std::optional<db::Value>& v) {
  return v && v->is_int() ? v->as_int() : 0;
}

}  // namespace

Result<records::VaultStats> get_stats(const db::DbPool& pool) {
  records::VaultStats s;
  auto docs = pool.query_value("SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE");
  if (!docs) return std::unexpected(docs.error());
  s.total_documents = int_or_zero(*docs);
  auto chunks = pool.query_value(
      "SELECT COUNT(*) FROM document_chunks c\n"
      "         JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE");
  if (!chunks) return std::unexpected(chunks.error());
  s.total_chunks = int_or_zero(*chunks);
  auto size = pool.query_value("SELECT SUM(size_bytes) FROM documents WHERE is_deleted = FALSE");
  if (!size) return std::unexpected(size.error());
  s.total_size_bytes = int_or_zero(*size);
  auto indexed = pool.query_value(
      "SELECT COUNT(*) FROM document_chunks c\n"
      "         JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
      "         JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE");
  s.indexed_count = indexed ? int_or_zero(*indexed) : 0;
  auto vec = pool.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vec_embeddings'");
  s.vec_available = vec && int_or_zero(*vec) > 0;
  return s;
}

Result<std::vector<std::string>> list_folders(const db::DbPool& pool) {
  std::vector<std::string> folders;
  if (auto rows = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC"); rows && !rows->empty()) {
    for (const db::Row& r : *rows)
      if (r[0].is_text()) folders.push_back(r[0].as_text());
    return folders;
  }
  auto paths = pool.query("SELECT DISTINCT source_path FROM documents WHERE is_deleted = FALSE ORDER BY source_path ASC");
  if (!paths) return std::unexpected(paths.error());
  for (const db::Row& r : *paths) {
    if (!r[0].is_text()) continue;
    const std::filesystem::path p(r[0].as_text());
    if (!p.has_relative_path()) continue;  // a bare root has no parent
    const std::filesystem::path parent = p.parent_path();
    if (parent.empty()) continue;
    folders.push_back(parent.string());
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string> outermost;
  for (const std::string& f : folders) {
    const bool nested = std::any_of(folders.begin(), folders.end(), [&](const std::string& other) { return lies_inside(f, other); });
    if (!nested) outermost.push_back(f);
  }
  return outermost;
}

}  // namespace zembra::vault
