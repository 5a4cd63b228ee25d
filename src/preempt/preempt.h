#pragma once
// The one background memory job of the process: the session-memory task of the last stored answer. A new
// question stops it when it is still running, so the model server answers the question first.
//
//   preempt::preempt_background();                          // every turn, before its own work
//   preempt::register_background(query::semantic::spawn_memory_task(session_id, pool));
#include <memory>

namespace zembra::preempt {

// What the slot holds: a running task that can be told to stop (query::semantic::MemoryTask).
class Abortable {
 public:
  virtual ~Abortable() = default;
  virtual void abort() = 0;
  virtual bool finished() const = 0;
};

using BackgroundJob = std::shared_ptr<Abortable>;

// Takes the job out of the slot; a job that has not finished is aborted with the INFO line
// "[memory] background job preempted by a new query". A finished one is simply dropped.
void preempt_background();

// Preempts as above, then keeps `job` in the slot.
void register_background(BackgroundJob job);

}  // namespace zembra::preempt
