#pragma once
// The end of a chat turn that is answered before any model runs (ground truth, the semantic cache):
// both message rows in one transaction, and the turn's result text.
//
//   if (auto r = pipeline::store_message_pair(pool, {query, model_id}, {answer, "SEMANTIC_CACHE"}, sid); !r)
//     return r.error().message;                 // the database's own text
//   return pipeline::early_answer_json(answer);  // {"citations":[],"response":"..."}
#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "platform/clock.h"
#include "util/result.h"

namespace zembra::query::pipeline {

struct StoredMessage {
  std::string_view content;
  std::string_view model_used;
};

// INSERT of the user row, then of the assistant row, on one connection in one transaction: either both
// are stored or neither. A failure is the database's own message.
Result<void> store_message_pair(const db::DbPool& pool, StoredMessage user, StoredMessage assistant,
                                std::string_view session_id);

// {"citations":[],"response":<answer>} as compact JSON text.
std::string early_answer_json(std::string_view answer);

// Whole milliseconds since `started_at` on `clock` (0 when the clock went backwards).
std::int64_t elapsed_ms_since(const platform::Clock& clock, platform::Clock::SteadyTime started_at);

}  // namespace zembra::query::pipeline
