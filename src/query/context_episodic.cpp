/*
 * Finds earlier chats whose summaries lie close to the question and joins them into a short bullet
 * list for the prompt. The question is embedded first, its vector goes as JSON text into a
 * nearest-neighbour query, and the rows are then filtered by session and distance. A failed step
 * and a search without matches both end in nullopt, so the caller cannot tell them apart.
 */
#include "query/context_episodic.h"

#include <fmt/format.h>

#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "util/utf8.h"

namespace zembra::query::context {
namespace {

constexpr const char* kLog = "query::context";
// Larger than kMaxSummaries because the session and distance filters run after the search, and the
// current session may fill some of these places.
constexpr std::int32_t kNeighbours = 6;
constexpr std::size_t kMaxSummaries = 2;
constexpr float kMaxDistance = 0.18f;  // similarity 1 - distance of at least 0.82
constexpr std::size_t kMaxBlockBytes = 1200;

struct Hit {
  std::string session_id;
  std::string summary;
};

// The rows of the search in distance order; nothing when the statement or a row fails.
std::optional<std::vector<std::pair<Hit, float>>> search(const db::DbPool& pool, const std::string& vector_text) {
  auto rows = pool.query(
      "SELECT s.id, s.session_id, s.summary, v.distance\n"
      "         FROM chat_summaries s\n"
      "         JOIN vec_summary_embeddings v ON s.id = v.summary_id\n"
      "         WHERE v.embedding MATCH ?1 AND k = ?2\n"
      "         ORDER BY v.distance",
      {vector_text, kNeighbours});
  if (!rows) return std::nullopt;
  std::vector<std::pair<Hit, float>> out;
  for (const auto& r : *rows) {
    if (!r[0].is_int() || !r[1].is_text() || !r[2].is_text() || !(r[3].is_real() || r[3].is_int())) return std::nullopt;
    out.emplace_back(Hit{r[1].as_text(), r[2].as_text()}, static_cast<float>(r[3].as_real()));
  }
  return out;
}

}  // namespace

asio::awaitable<std::optional<std::string>> load_episodic_context(std::string session_id, std::string query,
                                                                   db::DbPool pool, MemoryOptions options) {
  intent_memory::EmbedOptions eo;
  eo.limit = options.embed_timeout;
  eo.cancel = options.cancel;
  auto embedding = intent_memory::embed_text(std::move(query), eo);
  auto vector = co_await std::move(embedding);
  if (!vector || vector->empty()) co_return std::nullopt;

  const std::string vector_text = intent_memory::embedding_to_json_text(*vector);
  // The lambda holds pool and vector_text by reference; both live in this coroutine's frame, so
  // the work must be awaited before it returns.
  auto searching = platform::shared_runtime().run_blocking([&] { return search(pool, vector_text); });
  auto rows = co_await std::move(searching);
  if (!rows || rows->empty()) co_return std::nullopt;

  // These point into rows, which must stay unchanged until the block is built.
  std::vector<const Hit*> taken;
  for (const auto& [hit, distance] : *rows) {
    if (taken.size() == kMaxSummaries) break;
    // Rows come nearest first, so with distances 0.05 (this session), 0.12, 0.17 and 0.30 the
    // second and third are taken.
    if (hit.session_id != session_id && distance <= kMaxDistance) taken.push_back(&hit);
  }
  if (taken.empty()) {
    log::debug(kLog, "[episodic] No past sessions above similarity threshold {}", 0.82);
    co_return std::nullopt;
  }
  std::string block;
  for (const Hit* h : taken) {
    std::string line = fmt::format("- {}\n", h->summary);
    // Summaries go in whole or not at all: 700 and 600 bytes make lines of 703 and 603, over 1200
    // together, so the first stands alone. If the nearest is too long by itself, the block stays
    // empty and nothing is returned.
    if (block.size() + line.size() > kMaxBlockBytes) break;
    block += line;
  }
  const std::string_view trimmed = utf8::trim(block);  // the block begins with "- ": only its end moves
  if (trimmed.empty()) co_return std::nullopt;
  log::debug(kLog, "[episodic] Injecting {} past session(s) (similarity ≥ {})", taken.size(), 0.82);
  co_return std::string(trimmed);
}

}  // namespace zembra::query::context
