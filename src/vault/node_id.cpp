/*
 * Decides, for the rows of `documents`, which ones belong to this device, which it may remove and
 * which copy is shown. The SQL builders only return condition text: the caller splices it into its
 * own statement and binds this node's id at the number it passed. The claim routine gives rows
 * without an owner this node's id, after which the conditions can match them.
 */
#include "vault/node_id.h"

#include "node/node_identity.h"

namespace zembra::vault {

Result<std::string> get_or_create_node_id(const db::DbPool& pool) { return peer_sync::read_or_create_node_id(pool); }

std::string indexed_here_sql(int param) { return "indexed_by_node_id = ?" + std::to_string(param); }

std::string removable_here_sql(int param) {
  // The coalesce keeps rows without a node id out of the second branch, so an unstamped row is not
  // taken for a departed peer's.
  return "(indexed_by_node_id = ?" + std::to_string(param) +
         " OR (coalesce(indexed_by_node_id, '') <> '' AND indexed_by_node_id NOT IN (SELECT node_id FROM sync_peers)))";
}

std::string shown_copy_sql(int param) {
  const std::string self = "?" + std::to_string(param);
  // Each IS test gives 0 or 1 even for NULL. With this device's row 9 and a peer's row 4 of one
  // content, row 4 is hidden (1 > 0) and row 9 stays.
  return "NOT EXISTS (SELECT 1 FROM documents o WHERE o.hash_blake3 = d.hash_blake3 AND o.is_deleted = FALSE "
         "AND o.id <> d.id AND ((o.indexed_by_node_id IS " + self + ") > (d.indexed_by_node_id IS " + self +
         ") OR ((o.indexed_by_node_id IS " + self + ") = (d.indexed_by_node_id IS " + self + ") AND o.id < d.id)))";
}

Result<std::uint64_t> claim_unstamped_documents(const db::DbPool& pool, const std::string& node_id) {
  // An empty stamp would leave the rows still matching the condition below.
  if (node_id.empty()) return fail("no node id to stamp documents with");
  // The replication extension keeps, per replicated table, the row's key (documents__crsql_pks, by rowid)
  // and a clock per column naming the device that wrote it last (site 0: this device).
  auto replicated = pool.query_value(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('documents__crsql_pks', "
      "'documents__crsql_clock')");
  if (!replicated) return std::unexpected(replicated.error());
  std::string sql =
      "UPDATE documents SET indexed_by_node_id = ?1\n"
      "WHERE (indexed_by_node_id IS NULL OR indexed_by_node_id = '')";
  // Both tables must exist, since SQLite refuses to prepare a statement that names an absent one.
  if (*replicated && (**replicated).as_int() == 2)
    sql +=
        "\n  AND NOT EXISTS (SELECT 1 FROM documents__crsql_pks p\n"
        "                  JOIN documents__crsql_clock c ON c.key = p.key AND c.cid = 'source_path'\n"
        "                  WHERE p.rid = documents.rowid AND c.site <> 0)";
  auto stamped = pool.execute(sql, {node_id});
  if (!stamped) return std::unexpected(stamped.error());
  return static_cast<std::uint64_t>(*stamped);
}

}  // namespace zembra::vault
