#pragma once
// The background jobs of the task queue:
//   - recover_interrupted_tasks, once at start-up: rows left RUNNING by the previous run of the program are
//     put back (PENDING, one attempt used, `task-interrupted`) or, at their third interruption, given up
//     (DEAD_LETTER, `task-dead-letter`); then a Brave Search key stored in the configuration replaces the
//     Orchestrator's (orchestrator::apply_stored_search_key);
//   - run_scheduler_loop, for the life of the program: every cycle claims due PENDING rows (priority, then
//     age; scheduled_at honoured) so that at most 2 runs are under way, runs them, waits for them, pauses
//     5 s;
//   - run_task, one run: the execution under a 60 s limit ("Tool timeout (60s exceeded)"), then COMPLETED
//     (`task-completed`), a retry (PENDING) or, at the third failed attempt, DEAD_LETTER (`task-dead-letter`).
//     At the limit the execution is told to stop (its cancel token, and cancellation at its waiting points)
//     and given a few seconds to end; one stuck in blocking code is left behind, its outcome dropped, and
//     the queue goes on.
// The claim is one statement that takes a row only while it is still PENDING, so a task paused or cancelled
// after the selection never runs; the scheduler's first claim waits until the recovery has dealt with the
// rows it found RUNNING. Diagnostic "[AGENT]" lines go to standard output.
//
//   agent::start_task_queue({.pool = pool, .events = sink});   // setup: recovery, then the scheduler
#include "agent/context.h"

namespace zembra::agent {

// Opened once by the recovery when its rows are dealt with; the scheduler waits on it before its first claim.
class RecoveryGate {
 public:
  explicit RecoveryGate(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void open() { ch_.try_send(asio::error_code{}, true); }
  asio::awaitable<void> wait();

 private:
  platform::Channel<bool> ch_;
  bool opened_ = false;
};

asio::awaitable<void> recover_interrupted_tasks(TaskQueueContext ctx, std::shared_ptr<RecoveryGate> gate = nullptr);
asio::awaitable<void> run_scheduler_loop(TaskQueueContext ctx, std::shared_ptr<RecoveryGate> gate = nullptr);
asio::awaitable<void> run_task(TaskQueueContext ctx, ClaimedTask task);

// Spawns the recovery and the scheduler on the context's runtime.
void start_task_queue(TaskQueueContext ctx);

}  // namespace zembra::agent
