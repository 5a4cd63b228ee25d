// Routing of a chat turn: the first classification, the follow-up rewrite into a standalone question
// (with its fallback), the second classification, the intent decision (rules, intent memory, default)
// and its learning event.
#include "config/endpoints.h"
#include "intent_memory/knn.h"
#include "llm/llama_api.h"
#include "metrics/learning.h"
#include "orchestrator/rewrite_prompt.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "query/turn_stages.h"
#include "query/turn_rewrite.h"

namespace zembra::query {

namespace http = platform::http;

namespace {
// Settles what a turn is asking and in which wording later stages look it up. route_intent
// classifies the query, has contextualize rewrite a follow-up search, classifies the new wording,
// and consults intent memory only if no rule decided. contextualize runs request_rewrite on a
// separate thread and falls back to earlier user text whenever no usable rewrite comes back, so a
// failed request does not fail the turn. The orchestrator state is read under its lock, which is
// released before each slow wait.
constexpr const char* kModule = "query::pipeline";
}

std::string rewrite_request_body(std::string_view contextualize_prompt) {
  nlohmann::ordered_json body;
  body["messages"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"role", "system"}, {"content", orchestrator::REWRITE_SYSTEM_PROMPT}},
       nlohmann::ordered_json{{"role", "user"}, {"content", contextualize_prompt}}});
  body["temperature"] = 0.0;
  body["max_tokens"] = 32;
  body["cache_prompt"] = true;
  body["stream"] = false;
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on such a
  // prompt.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> request_rewrite(std::string_view contextualize_prompt, std::chrono::milliseconds limit,
                                           const http::CancelToken* cancel) {
  http::Request req;
  req.method = "POST";
  req.url = config::llama_server_host() + "/v1/chat/completions";
  req.body = rewrite_request_body(contextualize_prompt);
  // The whole exchange, body included: a server that stalls after its head must not hold the turn.
  req.timeout = limit;
  auto res = http::send(req, cancel);
  if (!res) {
    if (http::is_timeout(res.error())) {
      log::warn(kModule, "[query_rewrite] timed out (>{} ms) \u2014 using fallback", limit.count());
    } else {
      log::warn(kModule, "[query_rewrite] request error: {} \u2014 using fallback", res.error().message);
    }
    return std::nullopt;
  }
  // Checked before parsing, so the body of an error response is never taken for a rewrite.
  if (!res->ok()) {
    log::warn(kModule, "[query_rewrite] HTTP {} \u2014 using fallback", http::status_text(res->status));
    return std::nullopt;
  }
  nlohmann::json doc;
  // Parsing throws on malformed text; catching it here gives the caller the same empty result as a
  // transport error.
  try {
    doc = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    log::warn(kModule, "[query_rewrite] JSON parse error: {} \u2014 using fallback", e.what());
    return std::nullopt;
  }
  // Missing content yields an empty string, not nullopt, so it is accept_rewrite in contextualize
  // that turns it down.
  return llm::llama_api::first_choice_content(doc);
}

asio::awaitable<std::string> contextualize(std::string query, std::vector<pipeline::HistoryMessage> history,
                                           std::chrono::milliseconds limit) {
  const std::string prompt = orchestrator::build_contextualize_prompt(query, history);
  // A request waits on a thread of its own, not on the blocking pool.
  auto asking = platform::own_thread::run<std::optional<std::string>>(
      platform::shared_runtime().executor(),
      [prompt, limit](const http::CancelToken& cancel) { return request_rewrite(prompt, limit, &cancel); });
  auto candidate = co_await std::move(asking);
  std::string standalone;
  if (candidate) {
    if (auto accepted = orchestrator::accept_rewrite(query, *candidate)) {
      log::debug(kModule, "[query_rewrite] '{}' \u2192 '{}'", query, *accepted);
      standalone = std::move(*accepted);
    } else {
      // Dumping the candidate as JSON quotes it and escapes line breaks, which keeps the model's
      // output on one log line.
      log::warn(kModule, "[query_rewrite] rejected {} (empty or not a question) \u2014 using fallback",
                nlohmann::json(*candidate).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      // Emptying the candidate lets the single test below cover both a failed request and a
      // rejected rewrite.
      candidate.reset();
    }
  }
  if (!candidate) standalone = orchestrator::anchor_to_last_user_turn(query, history);
  log::info(kModule, "[contextualize] {} \u2192 {}", query, standalone);
  co_return standalone;
}

namespace stages {

asio::awaitable<StageOutcome> route_intent(ChatTurn& turn) {
  auto& shared = turn.services.orchestrator;
  // This scope ends the lock before the rewrite, so other users of the orchestrator do not wait
  // for the model server.
  if (shared) {
    auto guard = co_await shared->lock.lock();
    std::tie(turn.routed_intent, turn.decided_by_rule) = orchestrator::classify_query_intent(shared->value, turn.query);
    // Judged on the user's own wording and not repeated after the rewrite, because prompt assembly
    // still needs to know that the turn was a follow-up.
    turn.follow_up = intent_router::is_follow_up(shared->value.intent_router, turn.query);
  }

  turn.standalone = turn.query;
  // All three must hold: a first message, for example, has no history to resolve a reference
  // against and keeps its own wording.
  if (turn.routed_intent == QueryIntent::Search && !turn.history.empty() && turn.follow_up) {
    auto rewrite = contextualize(turn.query, turn.history, turn.services.limits.rewrite);
    turn.standalone = co_await std::move(rewrite);
    if (shared) {
      auto guard = co_await shared->lock.lock();
      // The fuller wording can match a rule that the short one missed, so both the intent and the
      // rule flag are replaced.
      std::tie(turn.routed_intent, turn.decided_by_rule) =
          orchestrator::classify_query_intent(shared->value, turn.standalone);
    }
  }

  std::string kind;
  std::optional<intent_memory::KnnDecision> knn;
  // A rule hit skips the vote and its embedding step.
  if (!turn.decided_by_rule) {
    auto vote = intent_memory::classify_knn(turn.services.pool, turn.standalone, turn.services.limits.intent_embed);
    knn = co_await std::move(vote);
  }
  if (turn.decided_by_rule) {
    turn.intent = turn.routed_intent;
    turn.classifier = "rules";
    kind = metrics::kIntentSync;
  } else if (knn) {
    turn.intent = knn->intent;
    turn.classifier = "knn";
    kind = metrics::kIntentKnn;
  } else {
    // With neither a rule nor a vote, the router's undecided guess is used and marked "default",
    // which open_trace reports with its lowest confidence.
    turn.intent = turn.routed_intent;
    turn.classifier = "default";
    kind = metrics::kIntentDefault;
  }
  metrics::spawn_learning_event(turn.services.pool, kind);
  co_return StageOutcome::next();
}

}  // namespace stages
}  // namespace zembra::query
