// Prompt assembly as a stage of the chat turn: the system prompt, temperature and messages of the model
// call from the turn's question, session, intent and collected context segments.
#include "platform/runtime.h"
#include "query/prompt_assembly.h"
#include "query/turn_stages.h"

namespace zembra::query::stages {

asio::awaitable<StageOutcome> assemble_prompt(ChatTurn& turn) {
  pipeline::PromptRequest request;
  request.query = turn.query;
  request.image_data = turn.image_data;
  request.session_id = turn.session_id;
  request.session_type = turn.session_type;
  request.intent = turn.intent;
  request.follow_up = turn.follow_up;
  request.segments = turn.segments;
  const db::DbPool& pool = turn.services.pool;
  const std::uint64_t budget = turn.services.context_token_budget;
  auto prompt = co_await platform::shared_runtime().run_blocking(
      [&] { return pipeline::assemble_prompt(pool, std::move(request), budget); });
  turn.system_prompt = std::move(prompt.system_prompt);
  turn.temperature = prompt.temperature;
  turn.messages = std::move(prompt.messages);
  co_return StageOutcome::next();
}

}  // namespace zembra::query::stages
