#include "vault/node_id.h"

#include "node/node_identity.h"

namespace zembra::vault {

Result<std::string> get_or_create_node_id(const db::DbPool& pool) { return peer_sync::read_or_create_node_id(pool); }

}  // namespace zembra::vault
