// Web search commands with their bodies in orchestrator/.
#include "app/app_state.h"
#include "app/commands.h"
#include "db/pool.h"
#include "orchestrator/search_key.h"

namespace zembra::main {

// Binds set_brave_api_key as a coroutine task that hands the decoded key, the orchestrator from
// AppState and the DbPool to the orchestrator's function, then replies null or that function's
// error unchanged.
void register_web_commands(Dispatcher& d) {
  d.bind_task("set_brave_api_key", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto r = co_await orchestrator::set_brave_api_key(ctx.state.get<AppState>().orchestrator,
                                                      ctx.state.get<db::DbPool>(), a.text("key"));
    if (!r) co_return std::unexpected(r.error());
    co_return nullptr;
  });
}

}  // namespace zembra::main
