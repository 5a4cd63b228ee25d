// Erasing all data, resetting the node, and the signed application update.
#include "app/app_state.h"
#include "app/commands.h"
#include "app/local_secret.h"
#include "config/backend.h"
#include "db/pool.h"
#include "system_commands/erase.h"
#include "system_commands/update.h"

namespace zembra::main {

void register_system_commands(Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  d.bind("erase_all_data", [](const Args&, Context& ctx) -> Result<Reply> {
    system_commands::EraseRequest req;
    req.backend_erase_url = config::backend_url("/api/system/erase-local-data");
    req.local_secret = init_local_secret();
    if (auto r = system_commands::erase_all_data(ctx.state.get<db::DbPool>(), req); !r) return std::unexpected(r.error());
    // The pool is closed and the backend has answered (or its time passed): what can go goes now.
    if (auto* wipe = ctx.state.try_get<EraseWipe>(); wipe != nullptr && wipe->run) wipe->run();
    // The answer goes out before the bridge stops; the UI does not rely on it.
    if (auto* app = ctx.state.try_get<AppExit>(); app != nullptr && app->exit) app->exit(0);
    return nullptr;
  });

  d.bind("reset_node", [](const Args&, Context& ctx) -> Result<Reply> {
    static const db::DbPool kNoPool;
    const db::DbPool* pool = ctx.state.try_get<db::DbPool>();
    if (auto r = system_commands::reset_node(pool != nullptr ? *pool : kNoPool); !r) return std::unexpected(r.error());
    return nullptr;
  });

  d.bind("check_update", [](const Args&, Context&) -> Result<Reply> {
    auto info = system_commands::check_update(system_commands::updater_settings());
    if (!info) return std::unexpected(info.error());
    return system_commands::to_json(*info);
  });

  d.bind("install_update", [](const Args&, Context& ctx) -> Result<Reply> {
    auto program = system_commands::install_update(system_commands::updater_settings());
    if (!program) return std::unexpected(program.error());
    // The new program is in place: the orderly end, then it runs instead of this one. The UI does not
    // rely on the answer.
    if (auto* app = ctx.state.try_get<AppExit>(); app != nullptr && app->restart) app->restart(*program);
    return nullptr;
  });
}

}  // namespace zembra::main
