/*
 * Turns a goal into an answer through a chain of model calls: one plan, then for each step an
 * execution and a verdict, and finally a synthesis. The steps run strictly in sequence, because
 * each prompt carries a growing text with the goal, the plan and the earlier results. Blocking
 * work leaves the coroutine: model calls go to threads of their own and database writes to the
 * blocking pool. The shared cancel token is looked at again after these waits, so a stopped run
 * ends before its next event or call. Only a failed or empty plan fails the task; later model
 * errors are absorbed into the text.
 */
#include "agent/plan.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "records/json_writer.h"
#include "util/utf8.h"

namespace zembra::agent {
namespace {

namespace http = platform::http;
constexpr std::string_view kLog = "agent";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops the leading digits, then the run of '.', ')' and ':', trims; the rest when longer than 3 bytes.
std::optional<std::string> after_number(std::string_view s) {
  // Example: "12.): Run tests" loses "12", then ".):", and gives "Run tests". The punctuation may
  // be absent, so "3 files remain" gives "files remain".
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  while (i < s.size() && (s[i] == '.' || s[i] == ')' || s[i] == ':')) ++i;
  const std::string_view rest = utf8::trim(s.substr(i));
  // The length is counted in bytes after trimming, so "4. ls" is dropped while "1. Do x", with 4
  // bytes left, is kept.
  if (rest.size() <= 3) return std::nullopt;
  return std::string(rest);
}

// The verifier's verdict: its answer, upper-cased (full Unicode mapping), begins with "VERIFIED". Nothing
// is trimmed first.
bool says_verified(const std::string& answer) {
  // The verdict word can only stand at the start, so a short head is enough; cutting at a
  // character boundary keeps the conversion from seeing half a character.
  const std::string head = answer.substr(0, utf8::floor_char_boundary(answer, 64));
  std::string upper;
  // The root locale keeps the result independent of the machine's language: under Turkish rules
  // "i" becomes a dotted capital and "verified" would not match.
  icu::UnicodeString::fromUTF8(head).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper.starts_with("VERIFIED");
}

// Cuts at a character boundary, so the shortened text does not end in a partial UTF-8 sequence.
std::string preview(const std::string& text) {
  return text.substr(0, utf8::floor_char_boundary(text, 100));
}

std::string messages_json(const std::vector<ChatMessage>& messages) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& m : messages) arr.push_back({{"content", m.content}, {"role", m.role}});
  // With the replace handler, invalid UTF-8 in a goal or a model answer becomes U+FFFD; the
  // default handler would throw here.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes one progress record on a blocking thread. Plain parameters only: the coroutine outlives the
// expression that starts it.
asio::awaitable<void> save_progress(const TaskQueueContext& ctx, std::string id, std::string text, std::int64_t step) {
  // The lambda captures by reference, which holds because the parameters live in this coroutine's
  // frame and the frame stays suspended until the write is done.
  auto op = ctx.rt().run_blocking([&] { save_task_progress(ctx.pool, id, text, step); });
  co_await std::move(op);
}

}  // namespace

std::optional<std::string> parse_numbered_step(std::string_view line) {
  const std::string_view t = utf8::trim(line);
  if (!t.empty() && is_digit(t.front())) return after_number(t);
  const std::string lower = utf8::to_lower(t);
  // The view points into the local `lower`; this works because after_number returns a copy. "Step
  // 2: Open File" becomes "open file".
  if (lower.starts_with("step ")) return after_number(std::string_view(lower).substr(5));
  return std::nullopt;
}

std::vector<std::string> collect_plan_steps(std::string_view plan) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  // `<=` lets the empty rest after a final newline, or an empty plan, pass through once; it gives
  // no step and the missing newline ends the loop.
  while (start <= plan.size()) {
    const std::size_t end = plan.find('\n', start);
    std::string_view line = plan.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto step = parse_numbered_step(line)) steps.push_back(std::move(*step));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return steps;
}

Result<std::string> chat_completion(const std::vector<ChatMessage>& messages, float temperature,
                                    const http::CancelToken* cancel, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = llama_server_host_or_default() + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  // The body is assembled by hand so that the temperature is formatted as a float: the JSON
  // library would widen 0.3f to a double and print 0.30000001192092896.
  req.body = R"({"messages":)" + messages_json(messages) + R"(,"stream":false,"temperature":)" +
             records::format_f32(temperature) + "}";
  req.timeout = timeout;
  auto resp = http::send(req, cancel);
  if (!resp) return fail(fmt::format("LLM_UNREACHABLE: {}", resp.error().message));
  if (!resp->ok()) return fail(fmt::format("LLM_ERROR {}: {}", http::status_text(resp->status), resp->body));
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("LLM_PARSE: {}", e.what()));
  }
  // Points into `body`, so it is valid only while `body` lives. Each level's type is checked
  // before it is indexed, since indexing a value of the wrong type throws.
  const nlohmann::json* content = nullptr;
  if (body.is_object() && body.contains("choices") && body["choices"].is_array() && !body["choices"].empty()) {
    const auto& first = body["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content"))
      content = &first["message"]["content"];
  }
  // A null content, or one that is not a string, is an error, but an empty string passes and is
  // returned as a successful empty answer.
  if (content == nullptr || !content->is_string()) return fail("LLM_EMPTY: no content in response");
  return std::string(utf8::trim(content->get_ref<const std::string&>()));
}

asio::awaitable<TaskOutcome> run_plan(const TaskQueueContext& ctx, const ClaimedTask& task,
                                      std::shared_ptr<http::CancelToken> cancel) {
  auto& rt = ctx.rt();
  const std::string goal(utf8::trim(task.payload.value_or("")));
  if (goal.empty()) co_return std::unexpected("PLANNING: empty goal payload");
  const std::string& id = task.id;
  const std::int64_t max_steps = task.max_steps;

  // One model call on a thread of its own (not the blocking pool, which the commands share); `Cancelled`
  // when the run's time limit passed meanwhile.
  struct Call {
    Result<std::string> answer;
    bool cancelled = false;
  };
  // The texts are taken by value, so they outlive the expression that starts the call. The
  // thread's lambda copies the messages and the shared token, and so does not depend on this
  // frame.
  auto ask = [&](std::string system, std::string user, float temperature) -> asio::awaitable<Call> {
    std::vector<ChatMessage> messages{{"system", std::move(system)}, {"user", std::move(user)}};
    auto op = platform::own_thread::run<Result<std::string>>(
        rt.executor(), [messages, temperature, cancel](const http::CancelToken&) {
          return chat_completion(messages, temperature, cancel.get());
        });
    auto answer = co_await std::move(op);
    // The token is read after the answer, so a request broken off by the cancel is reported as
    // cancelled and not mistaken for a model error.
    co_return Call{std::move(answer), cancel->cancelled()};
  };
  // Not a coroutine: the record is dumped to a string at once, so callers may pass a temporary and
  // await the returned operation later.
  auto save = [&](const nlohmann::json& record, std::int64_t step) {
    return save_progress(ctx, id, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), step);
  };

  ctx.line(fmt::format("[PLANNING] task={} goal_len={}", id, goal.size()));
  ctx.emit("task-planning", {{"goal", goal}, {"phase", "PLANNING"}, {"taskId", id}});

  auto plan_call = ask(std::string(kPlanPrompt), goal, 0.3f);
  Call plan = co_await std::move(plan_call);
  if (plan.cancelled) co_return std::unexpected("cancelled");
  if (!plan.answer) co_return std::unexpected(plan.answer.error().message);
  const std::string plan_text = *plan.answer;
  const std::vector<std::string> steps = collect_plan_steps(plan_text);
  if (steps.empty()) co_return std::unexpected(fmt::format("PLANNING: LLM produced no steps for goal: {}", goal));

  ctx.line(fmt::format("[PLANNING] task={} plan_steps={}", id, steps.size()));
  {
    auto op = save({{"phase", "PLANNING"}, {"step_count", steps.size()}, {"steps", steps}}, 1);
    co_await std::move(op);
  }
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  ctx.emit("task-progress", {{"maxSteps", max_steps}, {"phase", "PLANNING"}, {"plan", steps}, {"step", 1}, {"taskId", id}});

  std::string context = fmt::format("Goal: {}\n\nPlan:\n{}", goal, plan_text);
  std::vector<std::string> summaries;
  // The plan itself counts as step 1, so the steps of a 3-step plan are numbered 2 to 4 out of 4.
  const std::size_t total = steps.size() + 1;

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int64_t n = static_cast<std::int64_t>(i) + 2;
    const std::string& step = steps[i];
    // Checked before the step's model call. With max_steps 5 and 6 steps, numbers 2, 3 and 4 run;
    // at 5 the task pauses with 3 remaining.
    if (n >= max_steps) {
      auto op = rt.run_blocking([&] {
        (void)ctx.pool.execute("UPDATE task_queue SET status = 'PAUSED', step_index = ?1 WHERE id = ?2", {n, id});
      });
      co_await std::move(op);
      if (cancel->cancelled()) co_return std::unexpected("cancelled");
      const std::int64_t remaining = static_cast<std::int64_t>(steps.size() - i);
      ctx.emit("agent-paused",
               {{"goal", goal}, {"maxSteps", max_steps}, {"remaining", remaining}, {"stepsComplete", n}, {"taskId", id}});
      log::info(kLog, "[PLANNING] task={} PAUSED at step {}/{} — awaiting user extension", id, n, max_steps);
      // run_task recognises a pause by the beginning of this text and then leaves the row alone;
      // with another wording it would mark the paused row COMPLETED.
      co_return fmt::format("PAUSED: reached step limit ({} steps). Use 'Continue +5 Steps' to resume.", max_steps);
    }

    ctx.line(fmt::format("[PLANNING] task={} executing step {}/{}: {}", id, n, total, step));
    ctx.emit("task-progress",
             {{"currentStep", step}, {"maxSteps", max_steps}, {"phase", "EXECUTING"}, {"step", n}, {"taskId", id}});
    auto exec_call = ask(fmt::format("You are executing step {} of an agent plan. Context so far:\n\n{}\n\n"
                                     "Execute the following step precisely and concisely. Output ONLY the result.",
                                     n, context),
                         step, 0.5f);
    Call exec = co_await std::move(exec_call);
    if (exec.cancelled) co_return std::unexpected("cancelled");
    // A failed call does not end the plan: its error text becomes the step's result and goes to
    // the verifier like any other.
    std::string result = exec.answer ? *exec.answer : fmt::format("STEP_FAILED: {}", exec.answer.error().message);
    ctx.emit("task-progress", {{"maxSteps", max_steps}, {"phase", "VERIFYING"}, {"step", n}, {"taskId", id}});

    bool verified = false;
    // At most two verdicts and one retry: a rejection in the first pass runs the step again, and
    // one in the second leaves it unverified.
    for (int pass = 0; pass < 2; ++pass) {
      auto verify_call = ask(std::string(kVerifyPrompt), fmt::format("Step: {}\n\nResult:\n{}", step, result), 0.1f);
      Call verdict = co_await std::move(verify_call);
      if (verdict.cancelled) co_return std::unexpected("cancelled");
      // When the verifier gives no answer the result counts as verified, so its outage neither
      // triggers a retry nor marks the step.
      const std::string answer = verdict.answer ? *verdict.answer : "VERIFIED: verification unavailable";
      if (says_verified(answer)) {
        ctx.line(fmt::format("[PLANNING] task={} step {} VERIFIED (attempt {})", id, n, pass + 1));
        verified = true;
        break;
      }
      ctx.line(fmt::format("[PLANNING] task={} step {} RETRY ({}/{}): {}", id, n, pass + 1, 2, answer));
      if (pass == 0) {
        auto retry_call = ask(fmt::format("Your previous attempt at this step was incorrect: {}\n"
                                          "Retry the step and correct the issue.",
                                          answer),
                              step, 0.4f);
        Call retry = co_await std::move(retry_call);
        if (retry.cancelled) co_return std::unexpected("cancelled");
        // A failed retry keeps the earlier result, which the second pass then judges again.
        if (retry.answer) result = *retry.answer;
      }
    }
    // The mark becomes part of the result, so later steps and the synthesis see it as well.
    if (!verified) result = fmt::format("[UNVERIFIED after {} retries] {}", 2, result);

    context += fmt::format("\n\nStep {}: {}\nResult: {}", n, step, result);
    summaries.push_back(fmt::format("**Step {}**: {}\n{}", n, step, result));
    {
      auto op = save({{"output_preview", preview(result)}, {"phase", "EXECUTING"}, {"step", n}, {"verified", verified}}, n);
      co_await std::move(op);
    }
    if (cancel->cancelled()) co_return std::unexpected("cancelled");
  }

  auto synth_call = ask(std::string(kSynthesisPrompt), context, 0.4f);
  Call synth = co_await std::move(synth_call);
  if (synth.cancelled) co_return std::unexpected("cancelled");
  std::string final_answer;
  if (synth.answer) {
    final_answer = *synth.answer;
  } else {
    // Without a synthesis the step summaries, separated by blank lines, become the answer and the
    // task still succeeds.
    for (std::size_t i = 0; i < summaries.size(); ++i) final_answer += (i ? "\n\n" : "") + summaries[i];
  }
  // run_task sends its own task-completed after updating the row, so listeners get this event
  // first, while the row is not yet COMPLETED.
  ctx.emit("task-completed", {{"output", final_answer}, {"phase", "COMPLETED"}, {"taskId", id}});
  co_return final_answer;
}

}  // namespace zembra::agent
