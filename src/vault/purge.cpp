#include "vault/purge.h"

#include <sys/stat.h>

#include <string>

#include "platform/files.h"
#include "platform/log.h"
#include "records/connectors.h"
#include "vault/folders.h"
#include "vault/node_id.h"

namespace zembra::vault {
namespace {

// Whether the file system gives metadata for the path (following links); an unreachable path is missing.
bool has_metadata(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::uint64_t purge_stale(const db::DbPool& pool) {
  std::uint64_t removed = 0;
  // Only this device's documents: the others' paths are theirs (without a node id, none).
  // Documents pulled by a connector name no file: they stay.
  const std::string node = get_or_create_node_id(pool).value_or("");
  auto live = node.empty() ? Result<std::vector<db::Row>>(std::vector<db::Row>{}) : pool.query("SELECT id, source_path FROM documents WHERE is_deleted = FALSE AND " + indexed_here_sql(1) +
                             " AND substr(source_path, 1, length(?2)) <> ?2",
                         {node, records::kConnectorSourcePrefix});
  if (live) {
    for (const db::Row& row : *live) {
      const std::string path = row[1].as_text();
      if (platform::stored_path_exists(path)) continue;
      auto updated = pool.execute(
          "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", {row[0].as_int()});
      if (!updated) continue;
      ++removed;
      log::info("vault", "[vault_purge_stale] removed missing file: {}", path);
    }
  }

  auto folders = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC");
  if (!folders) return removed;
  const std::string count_sql =
      "SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND " + under_folder_sql("source_path", 1, 2) +
      " AND " + indexed_here_sql(3);
  const std::string delete_sql = "DELETE FROM indexed_folders WHERE " + under_folder_sql("path", 1, 2);
  for (const db::Row& row : *folders) {
    const std::string folder = row[0].as_text();
    const FolderMatch m = folder_match(folder);
    auto count = pool.query_value(count_sql, {m.exact, m.prefix, node});
    if (count && *count && (*count)->as_int() > 0) continue;
    if (has_metadata(folder)) continue;
    (void)pool.execute(delete_sql, {m.exact, m.prefix});
  }
  return removed;
}

}  // namespace zembra::vault
