#pragma once
// The intent-memory vote of a chat turn: the question's embedding against the stored examples; the three
// nearest decide when the best is close enough and two of them agree.
//
//   auto d = co_await intent_memory::classify_knn(pool, "how are you feeling today");
//   if (d) { d->intent; d->best_score; }   // a decision; record_hit has been spawned with the vector
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "pipeline/intent.h"
#include "records/chat.h"

namespace zembra::intent_memory {

inline constexpr std::size_t kKnnNeighbours = 3;
inline constexpr float kKnnMinScore = 0.85f;

struct KnnDecision {
  query::QueryIntent intent = query::QueryIntent::Search;
  float best_score = 0;
};

// The vote over scored examples in query order (most recently used first): stably sorted by similarity,
// highest first, the first three kept; no decision without any, or when the best is below 0.85; otherwise
// each votes "Chat" (intent exactly "Chat") or "Search" and a label with at least 2 votes wins.
std::optional<KnnDecision> knn_vote(std::vector<LabelledScore> scored);

// Embeds the question (embed_text, whole request within `limit`), scores the intent_memory rows of
// confidence 0.3 or more (1000 most recently used) and votes. A decision logs
// "[intent/knn] hit score=0.912 → Chat" and spawns record_hit with the vector. Every failure (embedding,
// query) is no decision, without a log line.
asio::awaitable<std::optional<KnnDecision>> classify_knn(db::DbPool pool, std::string standalone,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zembra::intent_memory
