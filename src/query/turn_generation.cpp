// The last stages of a chat turn: the answer (from the model, with at most one pass of tool calls, or from
// live data), the trace's completion and audit, clean-up, citations, the stored rows, the session-memory
// task, and `chat-complete`.
#include <fmt/format.h>

#include "config/store.h"
#include "governor/governor.h"
#include "input_pipeline/output_guard.h"
#include "llm/inference.h"
#include "metrics/learning.h"
#include "observability/observability.h"
#include "overlays/active_overlay.h"
#include "platform/events.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "preempt/preempt.h"
#include "query/semantic.h"
#include "query/semantic_cache.h"
#include "query/tools.h"
#include "query/turn_stages.h"
#include "query/turn_tasks.h"
#include "tools/tools.h"
#include "util/blake3.h"

namespace zembra::query {
namespace {

platform::Runtime& rt() { return platform::shared_runtime(); }

constexpr std::uint32_t kSearchMaxTokens = 512;
constexpr std::uint32_t kChatMaxTokens = 384;
constexpr std::uint32_t kToolPassMaxTokens = 768;

// One model call on a thread of its own (it waits for the whole answer; the blocking pool's threads are
// for the commands): the turn's system prompt, temperature and model, everything it reads copied. A turn
// that stops waiting cancels the request.
asio::awaitable<Result<std::string>> ask_model(ChatTurn& turn, std::vector<nlohmann::json> messages,
                                               std::uint32_t max_tokens) {
  const TurnServices& s = turn.services;
  auto call = platform::own_thread::run<Result<std::string>>(
      rt().executor(), [app = s.app, pool = s.pool, session = turn.session_id, model = turn.model_id,
                        system = turn.system_prompt, messages = std::move(messages), temperature = turn.temperature,
                        max_tokens](const platform::http::CancelToken& cancel) {
        llm::SettingsReader settings = [&pool](std::string_view key) { return config::read_config_value(pool, key); };
        return llm::inference::chat_completion(app, settings, session, model, system, messages, temperature,
                                               max_tokens, &cancel);
      });
  co_return co_await std::move(call);
}

// One tool call of the model's first answer, through the checks that may stop it: the catalogue, the
// governor, the active overlay's tools, the user's confirmation; then the safe-tool dispatcher.
asio::awaitable<pipeline::ToolOutcome> run_tool_call(ChatTurn& turn, records::ToolCall call) {
  const TurnServices& s = turn.services;
  auto checked = ::zembra::tools::validate_tool_call(call);
  if (!checked) co_return pipeline::new_tool_result(call.id, checked.error().message);
  if (s.governor) {
    if (auto access = governor::check_tool_access(*s.governor, call.id); !access)
      co_return pipeline::new_tool_result(call.id, access.error().message);
  }
  auto gate = co_await rt().run_blocking([&] { return overlays::check_tool_allowed(s.pool, call.id); });
  if (!gate) co_return pipeline::new_tool_result(call.id, gate.error().message);
  if (checked->definition.sensitive) {
    if (platform::EventSink* window = s.app.window())
      window->emit("tool-confirm-required", nlohmann::json{{"args", call.args},
                                                           {"description", checked->definition.description},
                                                           {"sessionId", turn.session_id},
                                                           {"toolId", call.id},
                                                           {"traceId", turn.trace_id}});
    co_return pipeline::new_tool_result(call.id, fmt::format("TOOL_BLOCKED: '{}' requires user confirmation.", call.id));
  }
  query::tools::SafeTools env;
  env.pool = s.pool;
  env.orchestrator = s.orchestrator;
  auto op = query::tools::dispatch_safe_tool(call.id, call.args, env);
  auto out = co_await std::move(op);
  pipeline::ToolOutcome outcome{call.id, out ? *out : out.error().message, out.has_value()};
  observability::emit_thought_hop(
      s.app.window(), s.pool, turn.trace_id, turn.next_hop(),
      observability::ToolResultReceived{call.id, outcome.success, static_cast<std::uint32_t>(outcome.output.size()), 0});
  co_return outcome;
}

// The tool pass over the first answer: without a tool block the first answer stands; otherwise every
// call runs (or is stopped), the model sees the outcomes as tool messages and its second answer, never
// read for calls, replaces the first.
asio::awaitable<Result<std::string>> tool_pass(ChatTurn& turn, std::string first_answer) {
  auto calls = ::zembra::tools::parse_tool_calls(first_answer);
  if (calls.empty()) co_return first_answer;
  turn.messages.push_back({{"content", first_answer}, {"role", "assistant"}});
  for (records::ToolCall& call : calls) {
    auto op = run_tool_call(turn, std::move(call));
    auto outcome = co_await std::move(op);
    turn.messages.push_back(pipeline::tool_result_message(outcome));
  }
  auto second = ask_model(turn, turn.messages, kToolPassMaxTokens);
  co_return co_await std::move(second);
}

// Whether the tool pass ran: it leaves a "tool" message in the turn's messages (prompt assembly never does).
bool ran_tool_pass(const ChatTurn& turn) {
  for (const auto& m : turn.messages)
    if (m.is_object() && m.value("role", "") == "tool") return true;
  return false;
}

// Vault citations of the chunk ids, in ascending id order; none when the statement fails.
std::vector<nlohmann::json> vault_citations(const db::DbPool& pool, const std::vector<std::int64_t>& ids) {
  std::vector<nlohmann::json> out;
  if (ids.empty()) return out;
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += (i ? ", ?" : "?") + std::to_string(i + 1);
  auto conn = pool.acquire();
  if (!conn) return out;
  auto st = conn->connection().prepare(
      "SELECT DISTINCT c.id, d.filename, d.source_path, d.indexed_by_node_id\n         FROM document_chunks c\n"
      "         JOIN documents d ON c.doc_id = d.id\n         WHERE c.id IN (" +
      placeholders + ")\n         ORDER BY c.id ASC");
  if (!st) return out;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!st->bind(static_cast<int>(i + 1), ids[i])) return {};
  while (true) {
    auto more = st->step();
    if (!more) return {};
    if (!*more) break;
    nlohmann::json c = {{"chunk_id", st->column_int(0)},
                        {"filename", st->column_text(1)},
                        {"source_path", st->column_text(2)},
                        {"indexed_by_node_id", nullptr}};
    if (!st->column_is_null(3)) c["indexed_by_node_id"] = st->column_text(3);
    out.push_back(std::move(c));
  }
  return out;
}

std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

namespace stages {

asio::awaitable<StageOutcome> generate_answer(ChatTurn& turn) {
  const db::DbPool& pool = turn.services.pool;
  platform::EventSink* window = turn.services.app.window();

  Result<std::string> raw = fail("");
  if (turn.live_answer) {
    raw = *turn.live_answer;
    turn.model_label = "live-data";
  } else {
    turn.model_label = turn.model_id;
    observability::emit_thought_hop(window, pool, turn.trace_id, turn.next_hop(),
                                    observability::ToolCallEmitted{"llm_generate", util::blake3_hex(turn.model_id), false});
    const std::uint32_t max_tokens = turn.intent == QueryIntent::Search ? kSearchMaxTokens : kChatMaxTokens;
    // Each awaited call is made in its own statement: g++ 12 destroys the by-value arguments of a coroutine
    // called inside a co_await expression twice.
    auto first = ask_model(turn, turn.messages, max_tokens);
    raw = co_await std::move(first);
    if (raw) {
      auto pass = tool_pass(turn, std::move(*raw));
      raw = co_await std::move(pass);
    }
  }

  const std::uint64_t total_ms = turn.elapsed_ms();
  if (!raw) {
    pipeline::spawn_finish_trace_failed(pool, turn.trace_id, total_ms);
    co_return StageOutcome::failed(raw.error().message);
  }
  turn.raw_answer = std::move(*raw);
  metrics::spawn_learning_event(pool, metrics::kResponse);
  pipeline::spawn_audit_prompt(pool, turn.trace_id, turn.query, turn.raw_answer, turn.chunk_ids);
  observability::emit_thought_hop(
      window, pool, turn.trace_id, turn.next_hop(),
      observability::Completed{static_cast<std::uint32_t>(total_ms),
                               static_cast<std::uint32_t>(turn.raw_answer.size() / 4), observability::BudgetStatus::Normal});
  pipeline::spawn_finish_trace_completed(pool, turn.trace_id, total_ms);
  co_return StageOutcome::next();
}

asio::awaitable<StageOutcome> complete_turn(ChatTurn& turn) {
  const db::DbPool& pool = turn.services.pool;
  std::string answer = input_pipeline::strip_think_blocks(turn.raw_answer);
  input_pipeline::check_output_pii(answer, "");

  auto stored = co_await rt().run_blocking([&]() -> Result<std::vector<nlohmann::json>> {
    std::vector<nlohmann::json> citations = vault_citations(pool, turn.chunk_ids);
    citations.insert(citations.end(), turn.web_citations.begin(), turn.web_citations.end());
    auto rows = store_turn_rows(pool, turn.session_id, {turn.query, turn.model_id, std::nullopt},
                                {answer, turn.model_label, pipeline::citations_json(citations)});
    if (!rows) return std::unexpected(rows.error());
    return citations;
  });
  if (!stored) co_return StageOutcome::failed(stored.error().message);

  if (turn.cache_embedding && pipeline::answer_is_cacheable(ran_tool_pass(turn), turn.segments))
    semantic::spawn_store_cache_entry(turn.query, *turn.cache_embedding, answer, turn.model_id, pool);

  preempt::register_background(semantic::spawn_memory_task(turn.session_id, pool));

  nlohmann::json payload = {{"citations", std::move(*stored)},
                            {"model", turn.model_label},
                            {"response", answer},
                            {"session_id", turn.session_id}};
  std::string text = compact(payload);
  platform::emit_to(turn.services.app.window(), "chat-complete", nlohmann::json::parse(text));
  co_return StageOutcome::answered(std::move(text));
}

}  // namespace stages
}  // namespace zembra::query
