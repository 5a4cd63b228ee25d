// Model choice and the opening of the turn's trace with its first hop, INTENT_CLASSIFIED.
#include "config/store.h"
#include "llm/active_model.h"
#include "observability/observability.h"
#include "platform/runtime.h"
#include "query/turn_stages.h"
#include "util/uuid.h"

namespace zembra::query::stages {
namespace {

// Chooses the turn's model and then opens its trace, in that order because the trace row stores
// turn.model_id. The orchestrator proposes a model under its lock, and outside GroundTruth turns
// the stored chat provider decides whether that proposal stands. The trace row is inserted before
// the first hop is emitted under the same id.
std::string_view trace_intent_column(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::Search: return "SEARCH";
    case QueryIntent::Chat: return "CHAT";
    case QueryIntent::GroundTruth: return "GROUND_TRUTH";
  }
  return "SEARCH";
}

}  // namespace

asio::awaitable<StageOutcome> choose_model(ChatTurn& turn) {
  std::string selected = std::string(orchestrator::kDefaultModel);
  if (auto& shared = turn.services.orchestrator) {
    auto guard = co_await shared->lock.lock();
    selected = orchestrator::select_model(shared->value, turn.intent);
  }
  if (turn.intent == QueryIntent::GroundTruth) {
    turn.model_id = std::move(selected);
    co_return StageOutcome::next();
  }
  const db::DbPool& pool = turn.services.pool;
  turn.model_id = co_await platform::shared_runtime().run_blocking([&]() -> std::string {
    auto provider = config::read_config_value(pool, "chat_provider");
    // A read error and a missing setting both fall back to "ollama".
    const std::string name = provider && *provider ? **provider : "ollama";
    // Only these two providers keep the orchestrator's choice; other names take the active chat
    // model from the settings.
    if (name == "claude" || name == "openai_compat") return selected;
    llm::SettingsReader reader = [&pool](std::string_view key) { return config::read_config_value(pool, key); };
    return llm::model_manager::get_active_chat_model(reader);
  });
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> open_trace(ChatTurn& turn) {
  const db::DbPool& pool = turn.services.pool;
  turn.trace_id = util::uuid_v4();
  co_await platform::shared_runtime().run_blocking([&] {
    observability::insert_trace(pool, turn.trace_id, turn.session_id, trace_intent_column(turn.intent), turn.model_id);
  });
  // The match is on the exact strings set by route_intent: "rules" gives 1.0, "knn" 0.85 and
  // "default" 0.5.
  const float confidence = turn.classifier == "rules" ? 1.0f : turn.classifier == "knn" ? 0.85f : 0.5f;
  observability::emit_thought_hop(
      turn.services.app.window(), pool, turn.trace_id, turn.next_hop(),
      observability::IntentClassified{
          turn.intent == QueryIntent::Chat ? observability::TraceIntent::Chat : observability::TraceIntent::Search,
          confidence, turn.classifier, static_cast<std::uint32_t>(turn.elapsed_ms())});
  co_return StageOutcome::next();
}

}  // namespace zembra::query::stages
