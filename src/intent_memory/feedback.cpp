// Learning in the intent memory: close matches and the user's feedback move the rows' weights.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "records/chat.h"
#include "records/row.h"

namespace zembra::intent_memory {
namespace {

constexpr const char* kLog = "intent_memory";
// A nearest row scoring 0.80 is counted as a hit; one scoring 0.79 leaves the table unchanged.
constexpr float kHitSimilarity = 0.8f;

// Reads the statement's rows through `read` and keeps the best score; equal scores: the row read later.
template <class Score, class ReadRow>
Result<std::optional<Score>> nearest(const db::DbPool& pool, std::string_view sql, ReadRow read) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::optional<Score> best;
  auto r = records::for_each_row(st->handle(), [&](const records::Row& row) -> Result<void> {
    // Rows for which `read` gives nothing are passed over. An empty `best` is therefore a success
    // meaning that no row could be scored, while a database error comes back as the Result's
    // error.
    if (auto s = read(row)) {
      if (!best || s->similarity >= best->similarity) best = std::move(*s);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return best;
}

// The count is raised inside the UPDATE, not from a number read earlier, so overlapping hits do
// not overwrite each other and need no feedback mutex. A nonzero hit_count also keeps a learned
// row out of the start-up cull of unused rows, and last_used_at moves it up in the reads ordered
// by recency.
void record_hit_blocking(const std::vector<float>& query, const db::DbPool& pool) {
  auto best = nearest<EmbeddingScore>(pool, "SELECT id, embedding FROM intent_memory WHERE confidence >= 0.3 LIMIT 500",
                                      [&](const records::Row& row) { return read_embedding_row(row, query); });
  if (!best || !*best) return;  // a failed read counts as no rows
  if (!((*best)->similarity >= kHitSimilarity)) return;  // NaN counts as below
  (void)pool.execute(
      "UPDATE intent_memory\n"
      "                 SET hit_count = hit_count + 1, last_used_at = datetime('now')\n"
      "                 WHERE id = ?1",
      {(*best)->id});
}

// Feedback reads a row and writes a value computed from it: one feedback at a time in the process.
std::mutex& feedback_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

asio::awaitable<void> record_hit(std::vector<float> query, db::DbPool pool) {
  // The lambda refers to the coroutine's own parameters, which live in its frame until the await
  // below has finished.
  auto work = platform::shared_runtime().run_blocking([&query, &pool] { record_hit_blocking(query, pool); });
  co_await std::move(work);
}

void spawn_record_hit(std::vector<float> query, const db::DbPool& pool) {
  // This lambda is not a coroutine itself: it moves its captures into record_hit's by-value
  // parameters, so the running coroutine does not depend on the lambda object. Moving out of
  // `query` needs `mutable` and makes the lambda good for one call.
  platform::shared_runtime().spawn([query = std::move(query), pool]() mutable -> asio::awaitable<void> {
    return record_hit(std::move(query), pool);
  });
}

Result<void> apply_feedback(const db::DbPool& pool, const std::string& query_text, bool positive,
                            const FeedbackParams& params, const EmbedOptions& embed) {
  // Embedding comes before the lock, so a slow service does not hold up other feedback.
  auto v = embed_text_blocking(query_text, embed);
  if (!v) return fail("Ollama unavailable — cannot embed feedback query");

  // Held until the function returns, so the confidence read below is still the current one for
  // other feedback when it is written back.
  std::lock_guard serial(feedback_mutex());
  // Rows arrive most recently used first and `nearest` lets a later equal score win, so a tie goes
  // to the row used longest ago.
  auto best = nearest<MemoryScore>(pool,
                                   "SELECT id, embedding, source, confidence FROM intent_memory\n"
                                   "         WHERE confidence >= 0.1\n"
                                   "         ORDER BY COALESCE(last_used_at, created_at) DESC\n"
                                   "         LIMIT 500",
                                   [&](const records::Row& row) { return read_memory_row(row, *v); });
  if (!best) return std::unexpected(best.error());
  if (!*best) return fail("No matching intent memory entry found");
  const MemoryScore& row = **best;
  // Written as a negation so that a NaN similarity is refused too.
  if (!(row.similarity >= params.min_similarity))
    return fail(fmt::format("Best match similarity {:.2f} below {:.2f} threshold", row.similarity, params.min_similarity));

  Result<int> written;
  if (positive) {
    const double confidence = std::min(row.confidence + params.boost, 1.0);
    // Only "llm" rows are relabelled; a seed stays "seed" and so keeps its exemption from decay
    // and deletion.
    const std::string source = row.source == "llm" ? "thumbs_up" : row.source;
    written = pool.execute("UPDATE intent_memory SET confidence = ?1, source = ?2 WHERE id = ?3",
                           {confidence, source, row.id});
  } else {
    const bool seed = row.source == "seed";
    // Seeds stop at 0.5: with a penalty of 0.25, a seed at 0.65 goes to 0.5, not 0.40. A learned
    // row at 0.30 goes to 0.05 and is deleted if the parameters allow it.
    const double confidence = std::max(row.confidence - params.penalty, seed ? 0.5 : 0.0);
    if (!seed && confidence < 0.1 && params.allow_delete)
      written = pool.execute("DELETE FROM intent_memory WHERE id = ?1", {row.id});
    else
      written = pool.execute("UPDATE intent_memory SET confidence = ?1 WHERE id = ?2", {confidence, row.id});
  }
  if (!written) return std::unexpected(written.error());
  log::info(kLog, "[intent_memory] feedback {} applied to entry {} (sim={:.2f}, was {:.2f})",
            positive ? "\U0001F44D" : "\U0001F44E", row.id, row.similarity, row.confidence);
  return {};
}

}  // namespace zembra::intent_memory
