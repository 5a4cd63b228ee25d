// The grounding stages of a chat turn that the driver already calls at their places: ground-truth
// answers, vault retrieval, the briefing context, live data, web search and the semantic cache. Until a
// stage's own file replaces its body here it continues with the turn's fields at their initial values
// (no answer, no chunks, no segments, no citations), so the turn still answers from the model.
#include "query/turn_stages.h"

namespace zembra::query::stages {

asio::awaitable<StageOutcome> ground_truth_answer(ChatTurn&) { co_return StageOutcome::next(); }
asio::awaitable<StageOutcome> vault_retrieval(ChatTurn&) { co_return StageOutcome::next(); }
asio::awaitable<StageOutcome> briefing_context(ChatTurn&) { co_return StageOutcome::next(); }
asio::awaitable<StageOutcome> live_data(ChatTurn&) { co_return StageOutcome::next(); }
asio::awaitable<StageOutcome> web_search(ChatTurn&) { co_return StageOutcome::next(); }
asio::awaitable<StageOutcome> semantic_cache(ChatTurn&) { co_return StageOutcome::next(); }

}  // namespace zembra::query::stages
