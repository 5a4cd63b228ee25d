#include "agent/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/execute.h"
#include "orchestrator/search_key.h"
#include "platform/log.h"

namespace zembra::agent {
namespace {

namespace http = platform::http;
constexpr std::string_view kLog = "agent";

constexpr const char* kTimeoutText = "Tool timeout (60s exceeded)";
// How long a run waits, past its limit, for an execution to end once it is told to stop.
constexpr std::chrono::milliseconds kStopGrace{std::chrono::seconds(5)};

// The execution, with an escaping exception turned into a failure (the run always gets an outcome).
asio::awaitable<TaskOutcome> guarded_execute(const TaskQueueContext& ctx, const ClaimedTask& task,
                                             std::shared_ptr<http::CancelToken> cancel) {
  try {
    if (ctx.execute) {
      auto op = ctx.execute(ctx, task, std::move(cancel));
      co_return co_await std::move(op);
    }
    auto op = execute_task(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // abandoned at the time limit
    co_return std::unexpected(std::string("INTERNAL: ") + e.what());
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("INTERNAL: ") + e.what());
  }
}

// What a run shares with its execution. The execution runs as a task of its own that owns this and its
// own copies of the context and the claimed task, so one the run gives up on at the time limit (stuck in
// blocking code) touches nothing of the run's and may end whenever it can; its outcome is then dropped.
struct Execution {
  explicit Execution(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), outcome(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;  // the execution runs on it; the stop is emitted on it
  asio::cancellation_signal stop;              // ends the execution at its waiting points
  std::shared_ptr<http::CancelToken> cancel = std::make_shared<http::CancelToken>();
  platform::Channel<TaskOutcome> outcome;      // the one outcome, buffered
};

void start_execution(const std::shared_ptr<Execution>& exec, TaskQueueContext ctx, ClaimedTask task) {
  asio::co_spawn(
      exec->strand,
      [exec, ctx = std::move(ctx), task = std::move(task)]() -> asio::awaitable<void> {
        TaskOutcome outcome;
        try {
          auto op = guarded_execute(ctx, task, exec->cancel);
          outcome = co_await std::move(op);
        } catch (const std::exception& e) {  // stopped at a waiting point
          outcome = std::unexpected(std::string("INTERNAL: ") + e.what());
        } catch (...) {
          outcome = std::unexpected(std::string("INTERNAL: unknown exception"));
        }
        (void)exec->outcome.try_send(asio::error_code{}, std::move(outcome));
      },
      asio::bind_cancellation_slot(exec->stop.slot(), [](std::exception_ptr) {}));  // nothing escapes the body
}

// The execution's outcome if it arrives within `limit`.
asio::awaitable<std::optional<TaskOutcome>> outcome_within(Execution& exec, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (exec.outcome.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) {
    auto [ec, outcome] = std::move(std::get<0>(raced));
    if (!ec) co_return std::move(outcome);
  }
  co_return std::nullopt;
}

ClaimedTask claimed_from(const db::Row& r) {
  ClaimedTask t;
  t.id = r[0].as_text();
  t.task_type = r[1].as_text();
  t.payload = r[2].as_optional_text();
  t.step_index = r[3].as_int();
  t.max_steps = r[4].as_int();
  t.retry_count = r[5].as_int();
  return t;
}

}  // namespace

platform::Runtime& TaskQueueContext::rt() const { return runtime ? *runtime : platform::shared_runtime(); }

void TaskQueueContext::line(const std::string& text) const {
  if (print) {
    print(text);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> RecoveryGate::wait() {
  if (opened_) co_return;
  (void)co_await ch_.async_receive(asio::use_awaitable);
  opened_ = true;
}

asio::awaitable<void> recover_interrupted_tasks(TaskQueueContext ctx, std::shared_ptr<RecoveryGate> gate) {
  auto& rt = ctx.rt();
  // The gate opens however this pass ends.
  struct Opener {
    std::shared_ptr<RecoveryGate> g;
    ~Opener() {
      if (g) g->open();
    }
  } opener{gate};

  auto rows = co_await rt.run_blocking([&] {
    return ctx.pool.query(
        "SELECT id, step_index, max_steps, retry_count\n"
        "         FROM task_queue WHERE status = 'RUNNING'");
  });
  if (!rows) {
    log::warn(kLog, "[AGENT] interrupted tasks could not be read: {}", rows.error().message);
  } else {
    for (const db::Row& r : *rows) {
      const std::string id = r[0].as_text();
      const std::int64_t step = r[1].as_int(), max_steps = r[2].as_int();
      const std::int64_t n = r[3].as_int() + 1;
      if (n <= ctx.limits.max_attempts - 1) {
        co_await rt.run_blocking([&] {
          (void)ctx.pool.execute(
              "UPDATE task_queue\n"
              "                     SET status = 'PENDING', started_at = NULL, retry_count = ?1\n"
              "                     WHERE id = ?2",
              {n, id});
        });
        nlohmann::json ev;
        ev["taskId"] = id;
        ev["step"] = step;
        ev["maxSteps"] = max_steps;
        ev["retryCount"] = n;
        ev["message"] = fmt::format("Mission Interrupted. Resume Agent (Step {} of {})?", step, max_steps);
        ctx.emit("task-interrupted", ev);
        ctx.line(fmt::format("[AGENT] Task {} recovered at step {}/{} (retry {}/{})", id, step, max_steps, n,
                             ctx.limits.max_attempts));
      } else {
        const std::string reason = fmt::format("Crashed {} time(s) — permanently failed.", n);
        co_await rt.run_blocking([&] {
          (void)ctx.pool.execute(
              "UPDATE task_queue\n"
              "                     SET status = 'DEAD_LETTER', dead_letter_reason = ?1, retry_count = ?2\n"
              "                     WHERE id = ?3",
              {reason, n, id});
        });
        nlohmann::json ev;
        ev["taskId"] = id;
        ev["reason"] = reason;
        ctx.emit("task-dead-letter", ev);
        ctx.line(fmt::format("[AGENT] Task {} → DEAD_LETTER (crashed {} times)", id, n));
      }
    }
  }
  if (gate) gate->open();
  // A Brave Search key the user stored takes precedence over the one the Orchestrator was built with.
  if (ctx.orchestrator) co_await orchestrator::apply_stored_search_key(ctx.orchestrator, ctx.pool);
}

asio::awaitable<void> run_task(TaskQueueContext ctx, ClaimedTask task) {
  auto& rt = ctx.rt();
  const std::int64_t attempts = ctx.limits.max_attempts;
  ctx.line(fmt::format("[AGENT] Task {} ({}) — step {}/{} retry {}/{}", task.id, task.task_type, task.step_index,
                       task.max_steps, task.retry_count, attempts));

  TaskOutcome outcome;
  {
    auto exec = std::make_shared<Execution>(co_await asio::this_coro::executor);
    start_execution(exec, ctx, task);
    auto done = co_await outcome_within(*exec, ctx.limits.run_limit);
    if (!done) {
      // At the limit: the token stops blocking work that watches it, the signal ends the execution at its
      // waiting points. Work that ends so gets a short grace to do it, so it is over before the row moves
      // on; work stuck in blocking code is left to end on its own.
      exec->cancel->cancel();
      asio::post(exec->strand, [exec] { exec->stop.emit(asio::cancellation_type::terminal); });
      (void)co_await outcome_within(*exec, std::min(ctx.limits.run_limit, kStopGrace));
    }
    if (done) outcome = std::move(*done);
    else outcome = std::unexpected(std::string(kTimeoutText));
  }

  if (outcome) {
    if (outcome->starts_with("PAUSED: reached step limit")) co_return;  // the planning agent paused its row
    co_await rt.run_blocking([&] {
      (void)ctx.pool.execute(
          "UPDATE task_queue\n"
          "             SET status = 'COMPLETED', completed_at = CURRENT_TIMESTAMP, step_index = ?1\n"
          "             WHERE id = ?2",
          {task.max_steps, task.id});
    });
    nlohmann::json ev;
    ev["taskId"] = task.id;
    ev["output"] = *outcome;
    ctx.emit("task-completed", ev);
    ctx.line(fmt::format("[AGENT] Task {} COMPLETED", task.id));
    co_return;
  }

  const std::string& error = outcome.error();
  const std::int64_t n = task.retry_count + 1;
  if (n <= attempts - 1) {
    co_await rt.run_blocking([&] {
      (void)ctx.pool.execute(
          "UPDATE task_queue\n"
          "                 SET status = 'PENDING', started_at = NULL,\n"
          "                     error_msg = ?1, retry_count = ?2\n"
          "                 WHERE id = ?3",
          {error, n, task.id});
    });
    ctx.line(fmt::format("[AGENT] Task {} → PENDING retry {}/{}: {}", task.id, n, attempts, error));
    co_return;
  }
  const std::string reason = fmt::format("Failed after {} attempt(s): {}", n, error);
  co_await rt.run_blocking([&] {
    (void)ctx.pool.execute(
        "UPDATE task_queue\n"
        "                 SET status = 'DEAD_LETTER', error_msg = ?1, dead_letter_reason = ?2,\n"
        "                     retry_count = ?3\n"
        "                 WHERE id = ?4",
        {error, reason, n, task.id});
  });
  nlohmann::json ev;
  ev["taskId"] = task.id;
  ev["reason"] = reason;
  ev["error"] = error;
  ctx.emit("task-dead-letter", ev);
  ctx.line(fmt::format("[AGENT] Task {} → DEAD_LETTER after {} retries", task.id, n));
}

asio::awaitable<void> run_scheduler_loop(TaskQueueContext ctx, std::shared_ptr<RecoveryGate> gate) {
  auto& rt = ctx.rt();
  ctx.line("[AGENT] Autonomous Scheduler Loop started.");
  if (gate) co_await gate->wait();
  while (!(ctx.stop && ctx.stop->load())) {
    auto count = co_await rt.run_blocking(
        [&] { return ctx.pool.query_value("SELECT COUNT(*) FROM task_queue WHERE status = 'RUNNING'"); });
    const std::int64_t running = (count && *count) ? (**count).as_int() : 0;
    const std::int64_t free = ctx.limits.max_runs - running;
    std::vector<std::shared_ptr<platform::Channel<bool>>> started;
    if (free > 0) {
      auto due = co_await rt.run_blocking([&] {
        return ctx.pool.query(
            "SELECT id, task_type, payload, step_index, max_steps, retry_count\n"
            "                 FROM task_queue\n"
            "                 WHERE status = 'PENDING'\n"
            "                   AND (scheduled_at IS NULL OR scheduled_at <= CURRENT_TIMESTAMP)\n"
            "                 ORDER BY priority DESC, created_at ASC\n"
            "                 LIMIT ?1",
            {free});
      });
      if (due) {
        for (const db::Row& r : *due) {
          const std::string id = r[0].as_text();
          // Takes the row only while it is still PENDING; the run gets the row as the claim left it.
          auto claimed = co_await rt.run_blocking([&] {
            return ctx.pool.query_row(
                "UPDATE task_queue SET status = 'RUNNING', started_at = CURRENT_TIMESTAMP\n"
                "                 WHERE id = ?1 AND status = 'PENDING'\n"
                "                 RETURNING id, task_type, payload, step_index, max_steps, retry_count",
                {id});
          });
          if (!claimed) {
            log::warn(kLog, "[AGENT] task {} could not be claimed: {}", id, claimed.error().message);
            continue;
          }
          if (!*claimed) continue;  // paused, cancelled or taken meanwhile
          auto done = std::make_shared<platform::Channel<bool>>(rt.executor(), 1);
          started.push_back(done);
          rt.spawn([ctx, task = claimed_from(**claimed), done]() -> asio::awaitable<void> {
            struct Signal {
              std::shared_ptr<platform::Channel<bool>> d;
              ~Signal() { d->try_send(asio::error_code{}, true); }
            } signal{done};
            auto op = run_task(ctx, task);
            co_await std::move(op);
          });
        }
      }
    }
    for (auto& done : started) (void)co_await done->async_receive(asio::use_awaitable);
    co_await rt.sleep(ctx.limits.poll_pause);
  }
}

void start_task_queue(TaskQueueContext ctx) {
  auto& rt = ctx.rt();
  auto gate = std::make_shared<RecoveryGate>(rt.executor());
  rt.spawn([ctx, gate]() -> asio::awaitable<void> {
    auto op = recover_interrupted_tasks(ctx, gate);
    co_await std::move(op);
  });
  rt.spawn([ctx, gate]() -> asio::awaitable<void> {
    auto op = run_scheduler_loop(ctx, gate);
    co_await std::move(op);
  });
}

}  // namespace zembra::agent
