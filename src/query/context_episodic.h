#pragma once
// Episodic recall for the prompt: summaries of other sessions close in meaning to the question.
//
//   auto block = co_await query::context::load_episodic_context(session_id, question, pool);
//   // "- summary one\n- summary two", or nothing
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "query/memory_options.h"

namespace zembra::query::context {

// The question embedded (384 floats), the 6 nearest summary vectors joined with chat_summaries, those of
// other sessions within distance 0.18 (similarity 0.82), at most 2, as "- {summary}" lines of at most
// 1200 bytes in all, without a final newline. Nothing on every failure; it never fails the turn.
asio::awaitable<std::optional<std::string>> load_episodic_context(std::string session_id, std::string query,
                                                                   db::DbPool pool, MemoryOptions options = {});

}  // namespace zembra::query::context
