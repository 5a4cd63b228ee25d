// Prompt assembly as a stage of the chat turn: the system prompt, temperature and messages of the model
// call from the turn's question, session, intent and collected context segments. The past sessions near
// the question and the session's history are fetched at the same time first.
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/runtime.h"
#include "query/context_episodic.h"
#include "query/prompt_assembly.h"
#include "query/turn_stages.h"
#include "util/utf8.h"

namespace zembra::query::stages {

asio::awaitable<StageOutcome> assemble_prompt(ChatTurn& turn) {
  using namespace asio::experimental::awaitable_operators;
  auto& rt = platform::shared_runtime();
  const db::DbPool& pool = turn.services.pool;

  pipeline::PromptRequest request;
  request.query = turn.query;
  request.image_data = turn.image_data;
  request.session_id = turn.session_id;
  request.session_type = turn.session_type;
  request.intent = turn.intent;
  request.follow_up = turn.follow_up;
  request.segments = turn.segments;

  // The past sessions and the history, neither waiting for the other. (Awaitables go into co_await as
  // named locals: g++ 12 mishandles temporaries there.)
  const std::string session_type = turn.session_type.empty() ? "chat" : utf8::to_lower(turn.session_type);
  const std::size_t limit = pipeline::history_limit(session_type, turn.intent, turn.follow_up);
  auto past = context::load_episodic_context(turn.session_id, turn.query, pool);
  auto history = rt.run_blocking([&] { return pipeline::recent_history(pool, turn.session_id, limit); });
  auto both = std::move(past) && std::move(history);
  auto fetched = co_await std::move(both);
  request.past_sessions = std::move(std::get<0>(fetched));
  request.history = std::move(std::get<1>(fetched));

  const std::uint64_t budget = turn.services.context_token_budget;
  auto prompt = co_await rt.run_blocking([&] { return pipeline::assemble_prompt(pool, std::move(request), budget); });
  turn.system_prompt = std::move(prompt.system_prompt);
  turn.temperature = prompt.temperature;
  turn.messages = std::move(prompt.messages);
  co_return StageOutcome::next();
}

}  // namespace zembra::query::stages
