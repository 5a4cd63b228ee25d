#pragma once
// The stages of a chat turn, in the order run_query_pipeline calls them. Each reads and writes the turn's
// ChatTurn and ends with continue, answered (the turn's result) or failed (the turn's error). The driver
// (turn_driver.cpp) decides when a stage runs; a stage does its own work only.
#include <asio/awaitable.hpp>

#include "query/turn.h"

namespace zembra::query::stages {

// ---- input guards and canned answers
asio::awaitable<StageOutcome> write_session_row(ChatTurn& turn);   // 1: errors ignored
asio::awaitable<StageOutcome> start_clock(ChatTurn& turn);         // 2
asio::awaitable<StageOutcome> check_governor(ChatTurn& turn);      // 3: failed with the governor's text
asio::awaitable<StageOutcome> preempt_memory_job(ChatTurn& turn);  // 4
asio::awaitable<StageOutcome> refuse_injection(ChatTurn& turn);    // 5: normalises; failed on injection
asio::awaitable<StageOutcome> correct_spelling(ChatTurn& turn);    // 6
asio::awaitable<StageOutcome> canned_answer(ChatTurn& turn);       // 7: answered, or failed (database)
asio::awaitable<StageOutcome> thermal_check(ChatTurn& turn);       // 8: maybe `thermal-lockout`
asio::awaitable<StageOutcome> load_history(ChatTurn& turn);        // 9: hop_seq := 0, six newest messages

// ---- routing, model choice, trace
asio::awaitable<StageOutcome> route_intent(ChatTurn& turn);  // 10: rewrite, intent, learning event
asio::awaitable<StageOutcome> choose_model(ChatTurn& turn);  // 11: model_id
asio::awaitable<StageOutcome> open_trace(ChatTurn& turn);    // 12: trace row, INTENT_CLASSIFIED

// ---- grounding (the driver's conditions: see turn_driver.cpp)
asio::awaitable<StageOutcome> ground_truth_answer(ChatTurn& turn);   // 13: GroundTruth turns
asio::awaitable<StageOutcome> vault_retrieval(ChatTurn& turn);       // 14: Search turns
asio::awaitable<StageOutcome> briefing_context(ChatTurn& turn);      // 15: briefing or status questions
asio::awaitable<StageOutcome> live_data(ChatTurn& turn);             // 16: Search, vault not asked for
asio::awaitable<StageOutcome> web_search(ChatTurn& turn);            // 17: ... and no live answer
asio::awaitable<StageOutcome> assemble_prompt(ChatTurn& turn);       // 18
asio::awaitable<StageOutcome> semantic_cache(ChatTurn& turn);        // 19: Chat turns, not a follow-up

// ---- generation and completion
asio::awaitable<StageOutcome> generate_answer(ChatTurn& turn);  // 20: generation, tool pass, trace
asio::awaitable<StageOutcome> complete_turn(ChatTurn& turn);    // 21: citations, rows, tasks, chat-complete

}  // namespace zembra::query::stages
