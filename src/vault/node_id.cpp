#include "vault/node_id.h"

#include "node/node_identity.h"

namespace zembra::vault {

Result<std::string> get_or_create_node_id(const db::DbPool& pool) { return peer_sync::read_or_create_node_id(pool); }

std::string indexed_here_sql(int param) {
  return "(indexed_by_node_id IS NULL OR indexed_by_node_id = '' OR indexed_by_node_id = ?" + std::to_string(param) + ")";
}

}  // namespace zembra::vault
