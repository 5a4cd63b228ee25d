// The chat turn's driver: the order of the stages, the conditions under which each runs, and the shape of
// the result.
#include <iterator>
#include <utility>

#include "pipeline/pipeline.h"
#include "query/turn.h"
#include "query/turn_stages.h"

namespace zembra::query {

// Keeps a reference to the services, so the caller's object must outlive the turn. The request is
// moved from, which is why the body reads the members and not the request. Until later stages
// replace them, the normalized text, the query and the standalone question all equal the typed
// text, so a stage that reads one early never finds it blank unless the input was.
ChatTurn::ChatTurn(const TurnServices& s, TurnRequest request)
    : services(s),
      text(std::move(request.text)),
      session_id(std::move(request.session_id)),
      session_type(request.session_type.value_or("chat")),
      image_data(std::move(request.image_data)) {
  normalized = text;
  query = text;
  standalone = query;
  messages.push_back(nlohmann::json{{"role", "user"}, {"content", query}});
}

std::uint64_t ChatTurn::elapsed_ms() const {
  // The start time must come from this same clock, or the difference means nothing. Part
  // milliseconds are dropped, so 1.9 ms counts as 1.
  const auto d = services.app.time().steady_now() - started_at;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string early_answer_json(const std::string& answer) {
  nlohmann::json o = {{"citations", nlohmann::json::array()}, {"response", answer}};
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default would
  // throw; a damaged answer still reaches the UI. The indent of -1 keeps the text on one line.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both inserts run on the one connection that holds the transaction. Each early return comes
// before the commit, so a failure of the second insert does not leave a question stored without
// its answer. The user's row goes in first, which keeps the insertion order that of the talk.
Result<void> store_turn_rows(const db::DbPool& pool, const std::string& session_id, const MessageRow& user,
                             const MessageRow& assistant) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error().message);
  auto tx = db::Transaction::begin(conn->connection(), true);
  if (!tx) return fail(tx.error().message);
  auto u = conn->connection().execute(
      "INSERT INTO chat_messages (role, content, model_used, session_id) VALUES ('user', ?1, ?2, ?3)",
      {user.content, user.model_used, session_id});
  if (auto stored = pipeline::statement_error_text(u); !stored) return stored;
  auto a = conn->connection().execute(
      "INSERT INTO chat_messages (role, content, model_used, session_id, citations_json) VALUES ('assistant', ?1, "
      "?2, ?3, ?4)",
      {assistant.content, assistant.model_used, session_id, assistant.citations_json});
  if (auto stored = pipeline::statement_error_text(a); !stored) return stored;
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return {};
}

namespace {

using StageFn = asio::awaitable<StageOutcome> (*)(ChatTurn&);
using Condition = bool (*)(const ChatTurn&);

// One entry of the stage table. Conditions only read the turn; changes to it belong in stages.
struct Step {
  StageFn stage;
  Condition when = nullptr;  // nullptr: always
};

bool is_ground_truth(const ChatTurn& t) { return t.intent == QueryIntent::GroundTruth; }
bool is_search(const ChatTurn& t) { return t.intent == QueryIntent::Search; }
bool search_without_vault(const ChatTurn& t) { return is_search(t) && !t.wants_vault; }
// Depends on the order of the table: live data has run by the time this is asked, so a live answer
// found there makes the web search unnecessary.
bool search_needing_web(const ChatTurn& t) { return search_without_vault(t) && !t.live_answer; }
// A follow-up with history means something only within its own conversation, so its answer must
// not be served for the same words elsewhere. A question marked as a follow-up in a session with
// no history still qualifies.
bool cacheable_chat(const ChatTurn& t) {
  return t.intent == QueryIntent::Chat && !(t.follow_up && !t.history.empty());
}

// Top to bottom until a stage answers or fails.
const Step kSteps[] = {
    {stages::write_session_row},                        // 1
    {stages::start_clock},                              // 2
    {stages::check_governor},                           // 3
    {stages::preempt_memory_job},                       // 4
    {stages::refuse_injection},                         // 5
    {stages::correct_spelling},                         // 6
    {stages::canned_answer},                            // 7
    {stages::thermal_check},                            // 8
    {stages::load_history},                             // 9
    {stages::route_intent},                             // 10
    {stages::choose_model},                             // 11
    {stages::open_trace},                               // 12
    {stages::ground_truth_answer, is_ground_truth},     // 13
    {stages::vault_retrieval},                          // 14 (the vault phrases on every turn; retrieval on Search)
    {stages::briefing_context},                         // 15 (the stage tests the question itself)
    {stages::live_data, search_without_vault},          // 16
    {stages::web_search, search_needing_web},           // 17
    {stages::assemble_prompt},                          // 18
    {stages::semantic_cache, cacheable_chat},           // 19
    {stages::generate_answer},                          // 20
    {stages::complete_turn},                            // 21
};

// The steps from `first` up to (not including) `last`; continue when all of them continued.
asio::awaitable<StageOutcome> run_steps(ChatTurn& turn, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const Step& step = kSteps[i];
    // The condition is tested just before its stage, not once at the start, so it sees what
    // earlier stages wrote, such as the routed intent. A skipped stage counts as continued.
    if (step.when != nullptr && !step.when(turn)) continue;
    StageOutcome out = co_await step.stage(turn);
    // An answer and a failure both stop the loop at once; later stages, including the one that
    // stores the rows, do not run for this turn.
    if (out.step != StageStep::Continue) co_return out;
  }
  co_return StageOutcome::next();
}

constexpr std::size_t kGenerationStep = 19;  // index of generate_answer in kSteps
// With 21 entries this holds as 19 + 2: generation and completion are the last two. It checks the
// count alone, so after reordering entries the index must be compared with the table by hand.
static_assert(std::size(kSteps) == kGenerationStep + 2);

}  // namespace

// The end is exclusive, so indexes 0 to 18 run, which are steps 1 to 19. The turn is passed on by
// reference and has to live until the returned operation has finished.
asio::awaitable<StageOutcome> prepare_generation(ChatTurn& turn) { return run_steps(turn, 0, kGenerationStep); }

asio::awaitable<Result<std::string>> run_query_pipeline(TurnServices services, TurnRequest request) {
  // The turn refers to the by-value parameter in this coroutine's frame, which outlives it; this
  // also keeps the services alive across every wait.
  ChatTurn turn(services, std::move(request));
  StageOutcome out = co_await run_steps(turn, 0, std::size(kSteps));
  if (out.step == StageStep::Answered) co_return std::move(out.text);
  if (out.step == StageStep::Failed) co_return fail(std::move(out.text));
  // complete_turn always answers or fails.
  co_return fail("INTERNAL: the chat turn ended without an answer");
}

}  // namespace zembra::query
