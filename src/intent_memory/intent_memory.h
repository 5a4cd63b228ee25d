#pragma once
// The intent memory: example questions stored with their embedding vector and an intent label ("Chat" or
// "Search") in `intent_memory`, the embedding request that every chat-side caller uses, the start-up
// decay and seeding, and learning from close matches and the user's feedback.
//
//   auto v = co_await intent_memory::embed_text("how does inflation work?");   // optional 384 floats
//   auto why = intent_memory::embed_text_blocking(text, {.limit = 8s});       // Result: the reason too
//   platform::shared_runtime().spawn([pool] { return intent_memory::decay_and_seed(pool); });
//   auto r = intent_memory::apply_feedback(pool, text, true, intent_memory::EXPLICIT_FEEDBACK);
//
// Vectors are stored as BLOBs of little-endian 32-bit floats (records::floats_to_blob). Every vector the
// embedding request gives has 384 floats: when the service at OLLAMA_HOST answers another length, the
// text is embedded by the in-process sentence embedder instead, so stored vectors always compare with the
// vault's.
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "util/result.h"

namespace zembra::intent_memory {

inline constexpr std::size_t kEmbeddingDimensions = 384;
inline constexpr const char* kEmbedModel = "nomic-embed-text";

struct EmbedOptions {
  std::chrono::milliseconds limit{5'000};      // the whole exchange with the embedding service
  std::string model = kEmbedModel;             // the "model" member of the request
  const platform::http::CancelToken* cancel = nullptr;  // ends a running request early ("cancelled")
};

// POST {OLLAMA_HOST}/api/embed {"model", "input": text}: the first vector of "embeddings", or the reason
// there is none: the transport's error ("timed out", "connection refused", ...), "status 404 Not Found",
// "reply is not JSON", "reply has no embeddings", or the in-process embedder's error when the service's
// vector was not 384 long. Blocking: call it from a blocking worker, never from an async IO thread.
Result<std::vector<float>> embed_text_blocking(const std::string& text, const EmbedOptions& options = {});

// The service's own answer, before the 384 rule: the first vector of "embeddings" (any length; elements
// that are not numbers skipped), read from any reply whatever its status; an empty vector when the reply
// is not JSON or holds no vector. Only a request that could not be sent, timed out or was cancelled is an
// error (the transport's text). Blocking.
Result<std::vector<float>> ask_embedding_service(const std::string& text, const EmbedOptions& options = {});

// The same on the async runtime (the request runs on the blocking pool); nothing on any failure, without
// a log line.
asio::awaitable<std::optional<std::vector<float>>> embed_text(std::string text, EmbedOptions options = {});
// The same with the reason.
asio::awaitable<Result<std::vector<float>>> embed_text_why(std::string text, EmbedOptions options = {});

// The numbers of a JSON array in order, each narrowed to a 32-bit float; other elements are skipped.
std::vector<float> json_numbers_to_f32(const nlohmann::json& elements);
// BLOB to vector: whole groups of 4 little-endian bytes; 1 to 3 trailing bytes are ignored.
std::vector<float> blob_to_embedding(std::span<const std::uint8_t> blob);
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> v);
// The JSON array text a vector table takes: each float as its shortest round-trip decimal, null when not
// finite ("[0.5,-1.0]").
std::string embedding_to_json_text(std::span<const float> v);
// 0 for different or zero lengths and for an all-zero vector; dot / (|a| |b|) in 32-bit floats.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// The 68 built-in examples: 48 "Chat" then 20 "Search".
struct SeedExample {
  std::string_view text;
  std::string_view intent;
};
extern const std::array<SeedExample, 68> SEED_EXAMPLES;

struct SeedOptions {
  int max_attempts = 40;
  std::chrono::seconds pause{15};
  // The clock the pauses go through; nullptr: the shared runtime's timers. A ManualClock returns at once.
  platform::Clock* clock = nullptr;
  // The embedding of one example; empty: embed_text.
  std::function<asio::awaitable<std::optional<std::vector<float>>>(std::string)> embed;
};

// The start-up task: the decay of learned rows (three statements, one log line), then seeding attempts
// until every example is present or handled, at most `max_attempts`, `pause` apart.
asio::awaitable<void> decay_and_seed(db::DbPool pool, SeedOptions options = {});

// Counts a close match (similarity at least 0.8) on the nearest of up to 500 rows at confidence 0.3 or
// more and marks it used now. Reports nothing.
asio::awaitable<void> record_hit(std::vector<float> query, db::DbPool pool);
void spawn_record_hit(std::vector<float> query, const db::DbPool& pool);

struct FeedbackParams {
  double boost = 0;
  double penalty = 0;
  float min_similarity = 0;
  bool allow_delete = false;
};
inline constexpr FeedbackParams EXPLICIT_FEEDBACK{0.15, 0.25, 0.7f, true};
inline constexpr FeedbackParams IMPLICIT_FEEDBACK{0.05, 0.05, 0.78f, false};

// Raises or lowers the confidence of the row nearest to the query (and may delete a learned row). Errors:
// "Ollama unavailable — cannot embed feedback query", "No matching intent memory entry found",
// "Best match similarity 0.60 below 0.70 threshold", or the database's text. Feedback runs one at a time
// in the process, so two feedbacks on one row never lose an update. Blocking.
Result<void> apply_feedback(const db::DbPool& pool, const std::string& query_text, bool positive,
                            const FeedbackParams& params, const EmbedOptions& embed = {});

// Both texts embedded at the same time; each vector when its request succeeded.
asio::awaitable<std::pair<std::optional<std::vector<float>>, std::optional<std::vector<float>>>> pair_similarity(
    std::string a, std::string b);

namespace detail {
// Lets the next wrong-length reply log its warning again. Tests only.
void reset_length_warning_for_tests();
}  // namespace detail

}  // namespace zembra::intent_memory
