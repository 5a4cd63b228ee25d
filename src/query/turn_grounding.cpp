// The grounding stages of a chat turn: ground-truth answers (13), vault retrieval (14), the briefing
// context (15), live data (16), web search (17) and the semantic cache (19). Each wraps its module
// (ground_truth.h, vault_context.h, live_context.h, web_context.h, semantic_cache.h) over the turn's
// fields and records its hops.
#include <utility>

#include "data_router/data_router.h"
#include "embed/onnx_embed.h"
#include "governor/governor.h"
#include "observability/observability.h"
#include "orchestrator/cached_search.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "query/ground_truth.h"
#include "query/live_context.h"
#include "query/semantic_cache.h"
#include "query/turn_stages.h"
#include "query/vault_context.h"
#include "query/web_context.h"
#include "util/blake3.h"
#include "util/utf8.h"

namespace zembra::query::stages {

namespace {

// Answers a turn early or gathers material for its prompt: each stage takes the shared ChatTurn,
// awaits its slow work and writes the result back into that turn. Ground truth and the semantic
// cache can end the turn with a reply, while the retrieval stages append to turn.segments or set
// turn.live_answer and let it go on. Hops are numbered by turn.next_hop() under turn.trace_id, so
// the trace must be open before these stages run.
constexpr std::string_view kLog = "query::pipeline";

platform::Runtime& rt() { return platform::shared_runtime(); }

void hop(ChatTurn& turn, const observability::ThoughtHop& h) {
  observability::emit_thought_hop(turn.services.app.window(), turn.services.pool, turn.trace_id, turn.next_hop(), h);
}

// Keeps the low 32 bits, so a duration wraps after 4,294,967,295 ms, about 49.7 days. The
// live-data stage also passes a byte count through it.
std::uint32_t ms32(std::uint64_t ms) { return static_cast<std::uint32_t>(ms); }

}  // namespace

asio::awaitable<StageOutcome> ground_truth_answer(ChatTurn& turn) {
  const db::DbPool& pool = turn.services.pool;
  // The lambda can capture by reference because this coroutine stays suspended, with its frame
  // alive, until the blocking call has returned.
  std::string answer = co_await rt().run_blocking([&] { return pipeline::ground_truth_answer(pool, turn.query); });
  // Read before the rows are stored, so the total in the trace leaves out the time spent on that
  // write.
  const std::uint64_t total_ms = turn.elapsed_ms();
  pipeline::spawn_audit_ground_truth_prompt(pool, turn.trace_id, turn.query, answer);
  pipeline::spawn_finish_ground_truth_trace(pool, turn.trace_id, total_ms);
  // The reply goes out only once the question and answer rows are stored; a database error fails
  // the turn although an answer exists.
  auto stored = co_await rt().run_blocking([&] {
    return store_turn_rows(pool, turn.session_id, {turn.query, "GROUND_TRUTH", std::nullopt},
                           {answer, "GROUND_TRUTH", std::nullopt});
  });
  if (!stored) co_return StageOutcome::failed(stored.error().message);
  co_return StageOutcome::answered(early_answer_json(answer));
}

asio::awaitable<StageOutcome> vault_retrieval(ChatTurn& turn) {
  // Set ahead of the intent test, so turns that leave on the next line carry the flag too.
  turn.wants_vault = pipeline::wants_vault(turn.query);
  if (turn.intent != QueryIntent::Search) co_return StageOutcome::next();
  // Without a governor there is no unlocked session either.
  static const governor::Governor kNoSession;
  // Both arms are lvalues, so this binds to an existing Governor and copies nothing.
  const governor::Governor& g = turn.services.governor ? *turn.services.governor : kNoSession;
  // A refusal only skips retrieval: the turn goes on without vault text and no RAG hop is emitted.
  if (auto allowed = governor::check_tool_access(g, "vault_search"); !allowed) {
    log::warn(kLog, "[rag] vault search skipped (locked/unauthorized): {}", allowed.error().message);
    co_return StageOutcome::next();
  }
  // The hop carries a BLAKE3 hash of the query, not its text. kVaultTopK has to fit in 8 bits, or
  // the cast would report a smaller number.
  hop(turn, observability::RagQueryIssued{util::blake3_hex(turn.query), static_cast<std::uint8_t>(pipeline::kVaultTopK),
                                          pipeline::kVaultThreshold});
  platform::Clock& clock = turn.services.app.time();
  const auto retrieval_started = clock.steady_now();
  // The search uses the standalone wording, but whether this is a listing request is judged from
  // the user's own question.
  pipeline::VaultRequest request{.standalone = turn.standalone,
                                 .session_type = utf8::to_lower(turn.session_type),
                                 .listing = pipeline::is_listing_request(turn.query),
                                 .embed = {},
                                 .embed_limit = turn.services.limits.vault_embed};
  auto retrieval = pipeline::retrieve_vault_context(turn.services.pool, std::move(request));
  pipeline::VaultFound found = co_await std::move(retrieval);
  // Assigned even when nothing was found, so the result hop below reports the ids of this search
  // and not older ones.
  turn.chunk_ids = std::move(found.chunk_ids);
  if (found.segment) turn.segments.push_back(std::move(*found.segment));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - retrieval_started);
  hop(turn, observability::RagResultReceived{turn.chunk_ids, {}, ms32(static_cast<std::uint64_t>(elapsed.count()))});
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> briefing_context(ChatTurn& turn) {
  if (!pipeline::wants_system_context(turn.query)) co_return StageOutcome::next();
  pipeline::SystemContextOptions options;
  options.local_secret = turn.services.local_secret;
  options.limit = turn.services.limits.messaging;
  auto context = pipeline::system_and_communication_context(std::move(options));
  turn.segments.push_back(co_await std::move(context));
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> live_data(ChatTurn& turn) {
  // Clears an older answer first, so a miss or a time-out leaves live_answer empty and cannot pass
  // for a hit.
  turn.live_answer.reset();
  hop(turn, observability::ToolCallEmitted{"live_data", util::blake3_hex(turn.query), false});
  auto lookup = data_router::answer_live_data(turn.standalone);
  auto answer = co_await rt().with_timeout(std::move(lookup), turn.services.limits.live_data);
  // Two layers are tested: the outer one is empty when the time limit passed, the inner one when
  // the router had no answer.
  if (answer && *answer) {
    log::info(kLog, "[data_router] hit \u2014 answering with live data directly");
    // The size must be taken before the answer is moved out on the next line; a 1200-byte answer
    // is reported as 1200.
    hop(turn, observability::ToolResultReceived{"live_data", true, ms32((*answer)->size()), 0});
    turn.live_answer = std::move(**answer);
  } else {
    hop(turn, observability::ToolResultReceived{"live_data", false, 0, 0});
  }
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> web_search(ChatTurn& turn) {
  platform::Clock& clock = turn.services.app.time();
  const auto started = clock.steady_now();
  hop(turn, observability::ToolCallEmitted{"web_search", util::blake3_hex(turn.query), false});
  const auto limit = turn.services.limits.web_search;
  auto search = orchestrator::cached_web_search(turn.services.orchestrator, turn.standalone, turn.services.pool);
  // An empty optional means the limit passed, while a Result with an error means the search itself
  // failed. web_outcome receives both forms and settles success, segment and citations.
  std::optional<Result<std::string>> results = co_await rt().with_timeout(std::move(search), limit);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  pipeline::WebOutcome out = pipeline::web_outcome(results, ms32(static_cast<std::uint64_t>(elapsed.count())),
                                                   ms32(static_cast<std::uint64_t>(limit.count())), turn.standalone);
  // Appended whatever the outcome, so a failed or timed-out search also hands its segment to the
  // prompt.
  turn.segments.push_back(std::move(out.segment));
  turn.web_citations = std::move(out.citations);
  hop(turn, observability::ToolResultReceived{"web_search", out.success, out.output_bytes, out.elapsed_ms});
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> semantic_cache(ChatTurn& turn) {
  pipeline::CacheTurn cache{.query = turn.query, .session_id = turn.session_id, .model_id = turn.model_id,
                            .trace_id = turn.trace_id, .started_at = turn.started_at, .clock = &turn.services.app.time()};
  pipeline::CacheOptions options;
  options.embed_limit = turn.services.limits.cache_embed;
  auto lookup = pipeline::semantic_cache_stage(turn.services.pool, std::move(cache), std::move(options));
  pipeline::CacheStep step = co_await std::move(lookup);
  // Failure is tested before an answer, so a step that carried both would end the turn as failed.
  if (step.failed) co_return StageOutcome::failed(std::move(*step.failed));
  if (step.answered) co_return StageOutcome::answered(std::move(*step.answered));
  // Reached only when the cache neither answered nor failed; the embedding is then kept on the
  // turn.
  turn.cache_embedding = std::move(step.embedding);
  co_return StageOutcome::next();
}

}  // namespace zembra::query::stages
