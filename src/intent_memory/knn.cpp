/*
 * Decides a question's intent by letting the most similar stored examples vote. classify_knn
 * awaits the embedding, scores the rows on a blocking worker and passes the list to knn_vote,
 * which works on that list alone and touches no database. A failed connection or query becomes an
 * empty list, so it ends like a memory without examples. After a decision the same vector goes to
 * spawn_record_hit, whose update can change which rows later calls read first.
 */
#include "intent_memory/knn.h"

#include <algorithm>

#include "intent_memory/intent_memory.h"
#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra::intent_memory {

std::optional<KnnDecision> knn_vote(std::vector<LabelledScore> scored) {
  // Stability matters at the cut to three: among equal scores, the more recently used example
  // keeps its place.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const LabelledScore& a, const LabelledScore& b) { return a.similarity > b.similarity; });
  if (scored.size() > kKnnNeighbours) scored.resize(kKnnNeighbours);
  if (scored.empty()) return std::nullopt;
  const float best = scored.front().similarity;
  if (!(best >= kKnnMinScore)) return std::nullopt;

  query::pipeline::LabelCounts counts;
  for (const auto& s : scored) ++counts[s.intent == "Chat" ? "Chat" : "Search"];
  query::pipeline::LabelWalk walk(counts);
  auto first = query::pipeline::next_map_entry(walk);
  if (!first) return std::nullopt;
  auto winner = query::pipeline::max_count_entry(walk, *first);
  // A lone example has one vote and a pair may split 1-1, so neither case decides; three votes
  // over two labels always give one label at least two.
  if (winner.second < 2) return std::nullopt;
  return KnnDecision{winner.first == "Chat" ? query::QueryIntent::Chat : query::QueryIntent::Search, best};
}

asio::awaitable<std::optional<KnnDecision>> classify_knn(db::DbPool pool, std::string standalone,
                                                          std::chrono::milliseconds limit) {
  EmbedOptions options;
  options.limit = limit;
  auto embedding = embed_text(std::move(standalone), options);
  auto vector = co_await std::move(embedding);
  if (!vector) co_return std::nullopt;

  auto scored = co_await platform::shared_runtime().run_blocking([&]() -> std::vector<LabelledScore> {
    auto conn = pool.acquire();
    if (!conn) return {};
    auto st = conn->connection().prepare(
        "SELECT embedding, intent, confidence FROM intent_memory\n         WHERE confidence >= 0.3\n         "
        "ORDER BY COALESCE(last_used_at, created_at) DESC\n         LIMIT 1000");
    if (!st) return {};
    auto rows = query::pipeline::collect_intent_examples(st->handle(), *vector);
    return rows ? std::move(*rows) : std::vector<LabelledScore>{};
  });

  auto decision = knn_vote(std::move(scored));
  if (!decision) co_return std::nullopt;
  log::info("intent_memory", "[intent/knn] hit score={:.3f} \u2192 {}", decision->best_score,
            query::intent_name(decision->intent));
  // The vector is moved only here, after the scoring lambda that borrowed it has finished.
  spawn_record_hit(std::move(*vector), pool);
  co_return decision;
}

}  // namespace zembra::intent_memory
