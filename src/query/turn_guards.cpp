// The first steps of a chat turn, before any model is asked: session row, clock, governor, the memory
// job's preemption, normalisation and the injection refusal, spell correction, canned answers, the
// thermal check and the recent history.
#include <filesystem>

#include "input_pipeline/canned_reply.h"
#include "input_pipeline/input_guard.h"
#include "llm/thermal.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "preempt/preempt.h"
#include "query/turn_stages.h"

namespace zembra::query::stages {
namespace {

// Prepares a ChatTurn for routing: each step fills or checks fields of the turn and returns next,
// answered or failed to say whether it goes on. The text passes from turn.text to turn.normalized,
// then to turn.query, and from there to turn.standalone and turn.messages, so refuse_injection
// must run before correct_spelling and canned_answer after both. Database and sensor reads go to
// the blocking pool through rt(), while the speller and the orchestrator state are used under
// their async locks.
platform::Runtime& rt() { return platform::shared_runtime(); }

}  // namespace

asio::awaitable<StageOutcome> write_session_row(ChatTurn& turn) {
  const db::DbPool& pool = turn.services.pool;
  // An existing session keeps its stored type: if the row says "chat" and this turn brings another
  // type, the insert changes nothing.
  co_await rt().run_blocking([&] {
    (void)pool.execute(
        "INSERT INTO chat_session_meta(session_id, session_type) VALUES(?1, ?2) ON CONFLICT(session_id) DO "
        "NOTHING",
        {turn.session_id, turn.session_type});
  });
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> start_clock(ChatTurn& turn) {
  turn.started_at = turn.services.app.time().steady_now();
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> check_governor(ChatTurn& turn) {
  // With no governor configured the check is skipped and the turn goes on.
  if (turn.services.governor) {
    if (auto r = governor::check_tool_access(*turn.services.governor, "chat"); !r)
      co_return StageOutcome::failed(r.error().message);
  }
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> preempt_memory_job(ChatTurn&) {
  preempt::preempt_background();
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> refuse_injection(ChatTurn& turn) {
  turn.normalized = input_pipeline::normalize_input(turn.text);
  turn.query = turn.normalized;
  // Detection runs on the normalised text, the same form that the later steps work from.
  if (input_pipeline::detect_injection(turn.normalized))
    co_return StageOutcome::failed(std::string(input_pipeline::kInjectionRejected));
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> correct_spelling(ChatTurn& turn) {
  // These defaults stand when there is no speller slot or its corrector is not loaded: the query
  // is the normalised text and no word is unresolved.
  turn.query = turn.normalized;
  turn.unresolved_words.clear();
  if (auto slot = turn.services.spell) {
    // The guard lives to the end of this block, so the lock is released before the unresolved
    // words are recorded.
    auto guard = co_await slot->mutex.lock();
    if (slot->corrector) {
      auto c = spell::correct_query(*slot->corrector, turn.normalized);
      turn.query = std::move(c.text);
      turn.unresolved_words = std::move(c.unresolved);
    }
  }
  if (!turn.unresolved_words.empty()) {
    // The background task can outlive this stage, so it owns copies of the pool, words and session
    // id; mutable lets it move them on.
    rt().spawn([pool = turn.services.pool, words = turn.unresolved_words, session = turn.session_id]() mutable {
      return spell::record_query_words(std::move(pool), std::move(words), std::move(session));
    });
  }
  // Starting value only: route_intent replaces it when it rewrites a follow-up.
  turn.standalone = turn.query;
  turn.messages = {nlohmann::json{{"role", "user"}, {"content", turn.query}}};
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> canned_answer(ChatTurn& turn) {
  auto reply = input_pipeline::canned_reply(turn.query);
  if (!reply) co_return StageOutcome::next();
  const db::DbPool& pool = turn.services.pool;
  // Both rows are stored before the reply is returned, so a failed write gives an error instead of
  // an unrecorded answer.
  auto stored = co_await rt().run_blocking([&] {
    return store_turn_rows(pool, turn.session_id, {turn.query, "BYPASS", std::nullopt},
                           {*reply, "BYPASS", std::nullopt});
  });
  if (!stored) co_return StageOutcome::failed(stored.error().message);
  co_return StageOutcome::answered(early_answer_json(*reply));
}

asio::awaitable<StageOutcome> thermal_check(ChatTurn& turn) {
  auto& shared = turn.services.orchestrator;
  if (!shared) co_return StageOutcome::next();
  auto guard = co_await shared->lock.lock();
  // A reference into the locked state, so the guard must be held until the sensor read has
  // finished.
  const std::filesystem::path& root = shared->value.sensor_root;
  // Sensor files are read off the IO threads; the lock is held for the read and the event only.
  const bool safe = co_await rt().run_blocking(
      [&root] { return orchestrator::is_thermally_safe(orchestrator::read_temperature_sensors(root)); });
  // Written for both results, so a later reading within limits lifts an earlier lockout.
  shared->value.thermal_ok = safe;
  if (!safe) {
    platform::emit_to(turn.services.app.window(), "thermal-lockout", {{"max_temp", 80.0}, {"mode", "Eco"}});
  }
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> load_history(ChatTurn& turn) {
  turn.hop_seq = 0;
  const db::DbPool& pool = turn.services.pool;
  turn.history = co_await rt().run_blocking([&]() -> std::vector<pipeline::HistoryMessage> {
    // A failed connection, prepare, bind or read each gives an empty history: the turn loses
    // context but goes on, and route_intent then skips the rewrite.
    auto conn = pool.acquire();
    if (!conn) return {};
    // Descending order makes the limit keep the newest rows, and id settles equal timestamps; of
    // ten messages the last six are read.
    auto st = conn->connection().prepare(
        "SELECT role, content FROM chat_messages WHERE session_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 6");
    if (!st || !st->bind(1, turn.session_id)) return {};
    auto rows = pipeline::rows_to_messages(st->handle());
    return rows ? std::move(*rows) : std::vector<pipeline::HistoryMessage>{};
  });
  co_return StageOutcome::next();
}

}  // namespace zembra::query::stages
