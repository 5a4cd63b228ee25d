#pragma once
// What the task scheduler, its runs and the task executions share: the database pool, the application
// handle for UI events, the runtime, the standard-output printer of the "[AGENT]" lines and the queue's
// fixed values (seams: tests shorten the pause and the run limit).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "ivf/ivf.h"
#include "orchestrator/orchestrator.h"
#include "platform/events.h"
#include "platform/http.h"
#include "platform/runtime.h"

namespace zembra::agent {

// A task's outcome: the success text (its output) or the failure text.
using TaskOutcome = std::expected<std::string, std::string>;

struct QueueLimits {
  std::int64_t max_runs = 2;                                  // runs under way at once
  std::chrono::milliseconds poll_pause{std::chrono::seconds(5)};  // after each cycle
  std::chrono::milliseconds run_limit{std::chrono::seconds(60)};  // of one run
  std::int64_t max_attempts = 3;
};

// A row as the scheduler claimed it.
struct ClaimedTask {
  std::string id;
  std::string task_type;
  std::optional<std::string> payload;
  std::int64_t step_index = 0;
  std::int64_t max_steps = 0;
  std::int64_t retry_count = 0;
};

struct TaskQueueContext;

// Runs one claimed task; `cancel` is set when the run's time limit passes (blocking work watches it).
using Executor = std::function<asio::awaitable<TaskOutcome>(const TaskQueueContext&, const ClaimedTask&,
                                                            std::shared_ptr<platform::http::CancelToken>)>;

struct TaskQueueContext {
  db::DbPool pool;
  platform::EventSink* events = nullptr;   // the application handle; null: no events
  platform::Runtime* runtime = nullptr;    // null: the shared runtime
  std::function<void(const std::string&)> print;  // one diagnostic line; empty: standard output
  QueueLimits limits{};
  Executor execute;                        // empty: agent::execute_task
  // The Orchestrator behind its lock: vault root, web-search client, intent and model choice; the
  // recovery replaces its search key with a stored one (null: that step is skipped, no vault root, and
  // web_search and routing tasks fail).
  orchestrator::OrchestratorHandle orchestrator;
  // The program's check of a path before a file is read (blocked paths and its own secret files); empty:
  // none.
  std::function<Result<void>(std::string_view path)> check_readable_path;
  std::shared_ptr<std::atomic<bool>> stop; // when set and true, the scheduler ends after its cycle (tests)
  ivf::RetrainOptions retrain{};           // the retraining started after each embedded document

  platform::Runtime& rt() const;
  // Prints one line (a line break is added) to standard output, or through `print`.
  void line(const std::string& text) const;
  void emit(std::string_view event, const nlohmann::json& payload) const { platform::emit_to(events, event, payload); }
};

}  // namespace zembra::agent
