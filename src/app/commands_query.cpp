// submit_query: one chat turn from the question to the stored, streamed answer. The body runs as a task
// on the shared runtime; the reply is the turn's answer object as a JSON string, a failure the turn's
// error text unchanged. A caller that goes away does not stop the turn: its rows are stored all the same.
#include "app/app_state.h"
#include "app/commands.h"
#include "app/llm_runtime.h"
#include "app/local_secret.h"
#include "db/pool.h"
#include "query/turn.h"
#include "spell/upkeep.h"

namespace zembra::main {

void register_query_commands(Dispatcher& d) {
  d.bind_state<AppState>("AppState");
  d.bind_state<db::DbPool>("DbPool");
  d.bind_state<spell::SpellCorrectorSlot>("SpellCorrector");

  d.bind_task("submit_query", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    const AppState& state = ctx.state.get<AppState>();
    query::TurnServices services;
    services.app = llm_app_handle(ctx.state, &ctx.events);
    services.governor = state.governor;
    services.orchestrator = state.orchestrator;
    services.context_token_budget = state.context_token_budget;
    services.pool = ctx.state.get<db::DbPool>();
    services.spell = ctx.state.get_shared<spell::SpellCorrectorSlot>();
    services.local_secret = init_local_secret();
    query::TurnRequest request{a.text("text"), a.text("sessionId"), a.opt_text("sessionType"), a.opt_text("imageData")};
    auto turn = query::run_query_pipeline(std::move(services), std::move(request));
    auto r = co_await std::move(turn);
    if (!r) co_return std::unexpected(r.error());
    co_return Reply(nlohmann::json(std::move(*r)));
  });
}

}  // namespace zembra::main
