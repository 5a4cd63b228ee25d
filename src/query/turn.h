#pragma once
// One chat question from the UI is one turn: run_query_pipeline carries it from the typed text to a
// stored, streamed and completed answer (or an error text), as one task on the shared runtime.
//
//   query::TurnServices services{.app = app, .governor = state.governor, .orchestrator = state.orchestrator,
//                                .context_token_budget = state.context_token_budget, .pool = pool,
//                                .spell = spell_slot};
//   Result<std::string> r = co_await query::run_query_pipeline(services, {.text = "hi", .session_id = "s1"});
//   // r: {"citations":[],"response":"Hello!"} or {"citations":[...],"model":..,"response":..,"session_id":..}
//
// The stages (turn_stages.h) all read and write one ChatTurn and end with continue, answered or failed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "context_builder/context_builder.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "llm/app_handle.h"
#include "orchestrator/orchestrator.h"
#include "pipeline/intent.h"
#include "pipeline/pipeline.h"
#include "spell/upkeep.h"
#include "util/result.h"

namespace zembra::query {

// The time limits of the work a turn waits for. Production values by default; tests shorten them.
struct TurnLimits {
  std::chrono::milliseconds rewrite{12'000};       // the follow-up rewrite request, whole
  std::chrono::milliseconds intent_embed{5'000};   // the intent-memory embedding request
  std::chrono::milliseconds vault_embed{15'000};   // the vault query embedding
  std::chrono::milliseconds messaging{3'000};      // the messaging request to the backend
  std::chrono::milliseconds live_data{11'000};     // live data
  std::chrono::milliseconds web_search{8'000};     // web search
  std::chrono::milliseconds cache_embed{8'000};    // the semantic-cache embedding request
};

// What a turn works with: the application handle (the window "main", the clock), the managed state it
// shares with every other turn, and its limits.
struct TurnServices {
  llm::AppHandle app;
  std::shared_ptr<governor::Governor> governor;
  orchestrator::OrchestratorHandle orchestrator;
  std::uint64_t context_token_budget = context_builder::kSmallBudget;
  db::DbPool pool;
  std::shared_ptr<spell::SpellCorrectorSlot> spell;
  // The local shared secret the backend service is asked with ("x-zembra-local"); never logged.
  std::string local_secret;
  TurnLimits limits{};
};

// The command's arguments (`stream` is accepted by the command and never read).
struct TurnRequest {
  std::string text;
  std::string session_id;
  std::optional<std::string> session_type;  // none: "chat"
  std::optional<std::string> image_data;
};

// The per-turn record every stage reads and writes; created by run_query_pipeline, dropped at its end.
struct ChatTurn {
  const TurnServices& services;
  std::string text;
  std::string session_id;
  std::string session_type = "chat";
  std::optional<std::string> image_data;

  std::chrono::steady_clock::time_point started_at{};
  std::string normalized;  // the text with single blanks, at most 8192 characters
  std::string query;       // normalized and spell-corrected: routed, searched with and stored
  std::vector<std::string> unresolved_words;
  std::uint32_t hop_seq = 0;
  std::vector<pipeline::HistoryMessage> history;  // at most 6, oldest first

  QueryIntent routed_intent = QueryIntent::Search;
  bool decided_by_rule = false;
  bool follow_up = false;
  std::string standalone;  // the query, or its rewrite as a standalone question
  QueryIntent intent = QueryIntent::Search;
  std::string classifier = "default";  // "rules", "knn" or "default"

  std::string model_id;
  std::string trace_id;

  bool wants_vault = false;
  std::vector<std::int64_t> chunk_ids;
  std::vector<context_builder::ContextSegment> segments;
  std::optional<std::string> live_answer;
  std::vector<nlohmann::json> web_citations;

  std::string system_prompt;
  std::optional<double> temperature;
  std::vector<nlohmann::json> messages;  // {"role": "user", "content": query} until prompt assembly

  std::optional<std::vector<float>> cache_embedding;

  std::string raw_answer;   // as the model (or live data) gave it, before clean-up
  std::string model_label;  // "live-data" when live data answered, else model_id

  ChatTurn(const TurnServices& s, TurnRequest request);

  // Whole milliseconds since started_at, on the turn's clock.
  std::uint64_t elapsed_ms() const;
  // The hop counter's value for the next hop; the counter then moves on by one.
  std::uint32_t next_hop() { return hop_seq++; }
};

// How a stage ends.
enum class StageStep { Continue, Answered, Failed };
struct StageOutcome {
  StageStep step = StageStep::Continue;
  std::string text;  // answered: the result's JSON text; failed: the error text

  static StageOutcome next() { return {}; }
  static StageOutcome answered(std::string json_text) { return {StageStep::Answered, std::move(json_text)}; }
  static StageOutcome failed(std::string error) { return {StageStep::Failed, std::move(error)}; }
};

// Runs one turn to its end. Success: the compact JSON text of the answer object; failure: the error text
// the UI sees unchanged.
asio::awaitable<Result<std::string>> run_query_pipeline(TurnServices services, TurnRequest request);

// Steps 1 to 19 on a turn built by the caller: everything before the model is asked. Continue when the turn
// is ready for generation; answered or failed when an earlier step ended it.
asio::awaitable<StageOutcome> prepare_generation(ChatTurn& turn);

// The result of an answer that needed no generation: {"citations":[],"response":answer}.
std::string early_answer_json(const std::string& answer);

// One chat_messages row of a stored turn.
struct MessageRow {
  std::string content;
  std::string model_used;
  std::optional<std::string> citations_json;  // assistant rows only
};

// The user's and the assistant's row of a turn in one transaction: either both are stored or neither is.
// The error is the database's own text. Blocking.
Result<void> store_turn_rows(const db::DbPool& pool, const std::string& session_id, const MessageRow& user,
                             const MessageRow& assistant);

}  // namespace zembra::query
