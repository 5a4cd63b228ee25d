// Database commands answered inside the dispatcher call.
#include "app/commands.h"
#include "db/database.h"

namespace zembra::main {

void register_db_commands(Dispatcher& d) {
  d.bind("db_encryption_status", [](const Args&, Context& ctx) -> Result<Reply> {
    auto s = db::encryption_status(db::AppFolders::from_environment(), ctx.state.try_get<db::DbPool>());
    if (!s) return std::unexpected(s.error());
    nlohmann::ordered_json j;  // the record's members in declaration order
    j["encrypted"] = s->encrypted;
    j["db_exists"] = s->db_exists;
    j["vault_key_present"] = s->vault_key_present;
    j["credential_store_available"] = s->credential_store_available;
    return j;
  });
}

}  // namespace zembra::main
